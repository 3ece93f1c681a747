// The stand-in host's contract: inlet placement and numbering, routing of
// numbers and messages, both chains' calling contracts, block lengths of zero
// and below, the order of free, and the faults the host refuses to let pass.
#include "harness.h"
#include "probe.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

using namespace harness;
using plusfx::standin::Instance;

namespace {

std::unique_ptr<Instance> probe() {
    std::string error;
    if (!plusfx::standin::loadBundle(PROBE_DIR "/+probe~.so", &error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    auto x = Instance::create("+probe~", &error);
    if (!x) ADD_FAILURE() << error;
    return x;
}

t_probe& rec(Instance& x) { return *static_cast<t_probe*>(x.record()); }

TEST(Host, InletsStandRightOfTheLeftmostInOrderOfCreation) {
    auto x = probe();
    ASSERT_EQ(x->inlets(), 4);
    EXPECT_EQ(x->signalInlets(), 2);
    EXPECT_EQ(x->signalOutlets(), 1);
    const char* messages[] = {"float", "float", "ft1", "ft3"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(x->inletMessage(i), messages[i]) << i;

    auto m = make("+matrix~");
    const char* matrix[] = {"float", "float", "ft2", "ft3", "ft4"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(m->inletMessage(i), matrix[i]) << i;
}

TEST(Host, NumbersReachTheHandlerOfTheirInlet) {
    auto x = probe();
    struct Case {
        int inlet;
        long message;
    } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}};
    for (const Case& c : cases) {
        ASSERT_TRUE(x->number(c.inlet, 0.25 + c.inlet));
        EXPECT_EQ(rec(*x).lastMessage, c.message) << c.inlet;
        EXPECT_EQ(rec(*x).lastInlet, c.inlet) << "proxy_getinlet";
        EXPECT_EQ(rec(*x).lastValue, 0.25 + c.inlet);
    }
    // A named message arrives at the leftmost inlet.
    ASSERT_TRUE(x->message("ft3", 9.0));
    EXPECT_EQ(rec(*x).lastInlet, 0);
    EXPECT_TRUE(plusfx::standin::takeConsole().empty());
}

TEST(Host, RefusesWhatAClassDoesNotTake) {
    auto x = probe();
    const double one = 1, two[] = {1, 2};
    struct Case {
        const char* name;
        std::span<const double> args;
        const char* line;
    } cases[] = {
        {"nonsense", {}, "+probe~: doesn't understand \"nonsense\""},
        {"dsp64", {}, "+probe~: \"dsp64\" is sent by the host only"},
        {"assist", {}, "+probe~: \"assist\" is sent by the host only"},
        {"ft1", {}, "+probe~: \"ft1\" takes 1 number"},
        {"ft1", two, "+probe~: \"ft1\" takes 1 number"},
        {"clear", std::span(&one, 1), "+probe~: \"clear\" takes no arguments"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(x->message(c.name, c.args)) << c.name;
        EXPECT_EQ(plusfx::standin::takeConsole(),
                  (std::vector<plusfx::standin::ConsoleLine>{{true, c.line}}));
    }
    EXPECT_FALSE(x->number(4, 1.0));
    EXPECT_FALSE(x->number(-1, 1.0));
    EXPECT_EQ(errors(), (std::vector<std::string>{"+probe~: no inlet 4", "+probe~: no inlet -1"}));
}

TEST(Host, ConsolePrintsSentencesLiterally) {
    auto x = probe();
    x->message("say", 1.0);
    x->message("say", 0.0);
    EXPECT_EQ(plusfx::standin::takeConsole(),
              (std::vector<plusfx::standin::ConsoleLine>{{true, "100% literal %s %d"},
                                                         {false, "plain line"}}));
}

TEST(Host, OlderChainSignalRecordsAndArgumentArray) {
    auto x = probe();
    x->dsp(Chain::Older, 48000, 64);
    EXPECT_EQ(rec(*x).chain, 32);
    EXPECT_EQ(rec(*x).olderRate, 48000.0f);
    for (long n : rec(*x).signalLengths) EXPECT_EQ(n, 64);
    x->dsp(Chain::Bits64, 96000, 64);
    EXPECT_EQ(rec(*x).chain, 64);
    EXPECT_EQ(rec(*x).rate64, 96000.0);
    EXPECT_EQ(rec(*x).dspBuilds, 2);
}

TEST(Host, AnyBlockLengthInBothChainsAndNothingWrittenAtZeroOrBelow) {
    for (Chain chain : {Chain::Bits64, Chain::Older}) {
        auto x = probe();
        x->dsp(chain, 44100, 16);
        for (long n : {16L, 1L, 7L, 16L, 3L}) {
            for (long i = 0; i < n; ++i) {
                x->inputVector(0)[i] = i;
                x->inputVector(1)[i] = 0.5;
            }
            x->performInPlace(n);
            EXPECT_EQ(rec(*x).lastLength, n);
            for (long i = 0; i < n; ++i) EXPECT_EQ(x->outputVector(0)[i], i + 0.5 + n);
        }
        for (long n : {0L, -1L, -100000L}) {
            std::fill(x->outputVector(0), x->outputVector(0) + 16, -7.0);
            const long calls = rec(*x).calls;
            x->performInPlace(n);
            EXPECT_EQ(rec(*x).calls, calls + 1) << "the routine still runs";
            EXPECT_EQ(rec(*x).lastLength, n) << "and sees the signed count";
            for (int i = 0; i < 16; ++i) EXPECT_EQ(x->outputVector(0)[i], -7.0);
        }
    }
}

TEST(Host, InPlaceVectorsAreTheSameMemory) {
    auto x = probe();
    x->dsp(Chain::Bits64, 44100, 8, true);
    EXPECT_EQ(x->inputVector(0), x->outputVector(0));
    auto m = make("+matrix~");
    m->dsp(Chain::Older, 44100, 8, true);
    EXPECT_EQ(m->inputVector(0), m->outputVector(0));
    EXPECT_EQ(m->inputVector(1), m->outputVector(1));
}

TEST(Host, FreeingLeavesTheChainFirstAndReturnsEveryBlock) {
    const std::size_t before = plusfx::standin::heldBlocks();
    {
        auto x = probe();
        x->message("take", 0.0);
        x->dsp(Chain::Bits64, 44100, 8);
        EXPECT_TRUE(x->running());
        EXPECT_EQ(plusfx::standin::heldBlocks(), before + 1);
    }
    EXPECT_EQ(plusfx::standin::heldBlocks(), before);
}

TEST(Host, FailedCreationIsReported) {
    probe();
    plusfx::standin::failNextObjectAlloc();
    std::string error;
    EXPECT_EQ(Instance::create("+probe~", &error), nullptr);
    EXPECT_EQ(error, "+probe~: could not create object");
    EXPECT_EQ(errors(), std::vector<std::string>{"+probe~: could not create object"});
    EXPECT_EQ(Instance::create("+absent~", &error), nullptr);
    EXPECT_EQ(error, "unknown class '+absent~'");
}

TEST(Host, ClassNamesCannotReachOutsideTheBundleFolder) {
    for (const char* name : {"../bundles/+matrix~", "/etc/passwd", ".hidden", ""}) {
        std::string error;
        EXPECT_FALSE(plusfx::standin::loadClass(name, PLUSFX_BUNDLE_DIR, &error)) << name;
        EXPECT_NE(error.find("is not a class name"), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(plusfx::standin::loadClass("+absent~", PLUSFX_BUNDLE_DIR, &error));
    EXPECT_NE(error.find("unknown class '+absent~'"), std::string::npos) << error;
}

TEST(Host, ABundleLoadedFromManyThreadsAtOnceRegistersOnce) {
    std::vector<std::thread> threads;
    std::vector<std::string> names(8);
    for (auto& name : names)
        threads.emplace_back([&name] {
            std::string error;
            name =
                plusfx::standin::loadClass("+matrix~", PLUSFX_BUNDLE_DIR, &error).value_or(error);
        });
    for (auto& t : threads) t.join();
    for (const auto& name : names) EXPECT_EQ(name, "+matrix~");
}

// A macOS bundle folder that is no bundle, or whose executable is no Mach-O
// file, is refused with what is wrong, before anything is read without end
// (a link to /dev/zero, a pipe) or loaded unchecked (an ELF bundle).
TEST(Host, BundleFoldersThatAreNoBundleAreRefusedWithTheReason) {
    namespace fs = std::filesystem;
    std::string t = (fs::temp_directory_path() / "plusfx-mxo-XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    const fs::path dir = t;
    const std::string plist =
        "<plist><dict><key>CFBundleExecutable</key><string>+c~</string></dict></plist>";
    auto write = [](const fs::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;  // the Contents folder
        std::string says;
    } cases[] = {
        {"empty", [](const fs::path&) {}, "(its Contents/Info.plist is missing)"},
        {"zero", [](const fs::path& c) { fs::create_symlink("/dev/zero", c / "Info.plist"); },
         "(its Contents/Info.plist is a link, not a regular file)"},
        {"fifo", [](const fs::path& c) { mkfifo((c / "Info.plist").c_str(), 0600); },
         "(its Contents/Info.plist is not a regular file)"},
        {"folder", [](const fs::path& c) { fs::create_directory(c / "Info.plist"); },
         "(its Contents/Info.plist is a folder, not a regular file)"},
        {"no-executable", [&](const fs::path& c) { write(c / "Info.plist", plist); },
         "Contents/MacOS/+c~ is missing"},
        {"elf",
         [&](const fs::path& c) {
             write(c / "Info.plist", plist);
             fs::create_directory(c / "MacOS");
             fs::copy_file(PROBE_DIR "/+probe~.so", c / "MacOS" / "+c~");
         },
         "Contents/MacOS/+c~ is not a Mach-O file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bundle = dir / (std::string(c.name) + ".mxo");
        fs::create_directories(bundle / "Contents");
        c.make(bundle / "Contents");
        std::string error;
        EXPECT_FALSE(plusfx::standin::loadBundle(bundle, &error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    fs::remove_all(dir);
}

using HostDeath = testing::Test;

TEST(HostDeath, FaultsFailLoudly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto x = probe();
            x->message("leak", 0.0);
        },
        "object freed without releasing its memory");
    EXPECT_DEATH(probe()->message("badFree", 0.0), "a block the host never gave out");
    EXPECT_DEATH(probe()->message("doubleFree", 0.0), "a block the host never gave out");
    EXPECT_DEATH(
        {
            auto x = probe();
            x->message("take", 0.0);
            x->message("releaseEarly", 1.0);
            x->dsp(Chain::Bits64, 44100, 8);
        },
        "memory released while its object is still in the DSP chain");
    EXPECT_DEATH(
        {
            auto x = probe();
            x->message("breakReturn", 1.0);
            x->dsp(Chain::Older, 44100, 8);
            x->performInPlace(8);
        },
        "did not return the position after its last argument");
}

// A class the host cannot give ends the process with one fault line, not a
// crash of its own.
TEST(HostDeath, ClassesTheHostCannotGiveFailLoudly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* misfit;
        const char* fault;
    } cases[] = {
        {"noname", "fault: class_new without a name"},
        {"huge", "fault: record larger than the host allocates"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.misfit);
        EXPECT_DEATH(
            {
                setenv("PLUSFX_MISFIT", c.misfit, 1);
                std::string error;
                plusfx::standin::loadBundle(PROBE_DIR "/+misfit~.so", &error);
            },
            c.fault);
    }
}

}  // namespace
