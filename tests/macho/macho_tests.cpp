#include "bundle.h"
#include "harness.h"
#include "macho.h"
#include "slice.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace {

namespace fs = std::filesystem;
namespace macho = plusfx::macho;

template <class D>
std::string hexOf(const D& d) {
    std::string text;
    char two[3];
    for (auto b : d) {
        std::snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Known answers, at the lengths where the padding takes one block or two.
TEST(Digests, KnownAnswers) {
    struct Case {
        std::string data;
        const char *sha256, *sha1;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318",
         "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a",
         "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34",
         "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb",
         "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0",
         "11655326c708d70319be2610e8a57d9a5b959d3b"},
        {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3",
         "291e9a6c66994949b57ba5e650361e98fc36b1ba"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.size());
        const auto data = bytesOf(c.data);
        EXPECT_EQ(hexOf(plusfx::macho::sha256(data)), c.sha256);
        EXPECT_EQ(hexOf(plusfx::macho::sha1(data)), c.sha1);
    }
}

// A small x86_64 slice, built field by field: a header, __TEXT holding one
// section, LC_DYLD_INFO_ONLY, then any further commands.
struct Fixture {
    std::uint32_t filetype = macho::MH_BUNDLE, sectionType = macho::S_REGULAR;
    std::uint64_t sectionAddr = 0x100;
    std::vector<std::vector<std::uint8_t>> extra;  // whole load commands

    static void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
        b.resize(b.size() + 4);
        macho::putLittleEndian32(&b[b.size() - 4], v);
    }
    static void put64(std::vector<std::uint8_t>& b, std::uint64_t v) {
        b.resize(b.size() + 8);
        macho::putLittleEndian64(&b[b.size() - 8], v);
    }
    static void name16(std::vector<std::uint8_t>& b, std::string_view name) {
        b.insert(b.end(), name.begin(), name.end());
        b.resize(b.size() + 16 - name.size());
    }
    std::vector<std::uint8_t> text() const {
        std::vector<std::uint8_t> c;
        put32(c, macho::LC_SEGMENT_64), put32(c, macho::segmentCommandSize + macho::sectionSize);
        name16(c, "__TEXT");
        put64(c, 0), put64(c, 0x1000), put64(c, 0), put64(c, 0x1000);  // vm and file ranges
        put32(c, 5), put32(c, 5), put32(c, 1), put32(c, 0);  // protections, 1 section
        name16(c, "__text"), name16(c, "__TEXT");
        put64(c, sectionAddr), put64(c, 0x10);
        for (std::uint32_t v : {0x100u, 4u, 0u, 0u, sectionType, 0u, 0u, 0u}) put32(c, v);
        return c;
    }
    std::vector<std::vector<std::uint8_t>> commands() const {
        std::vector<std::uint8_t> info;
        put32(info, macho::LC_DYLD_INFO_ONLY), put32(info, 48);
        info.resize(48);
        auto all = std::vector{text(), info};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
    std::vector<std::uint8_t> bytes() const {
        const auto all = commands();
        std::uint32_t size = 0;
        for (const auto& c : all) size += static_cast<std::uint32_t>(c.size());
        std::vector<std::uint8_t> b;
        put32(b, macho::MH_MAGIC_64), put32(b, macho::CPU_TYPE_X86_64), put32(b, 3);
        put32(b, filetype), put32(b, static_cast<std::uint32_t>(all.size())), put32(b, size);
        put32(b, macho::MH_NOUNDEFS | macho::MH_DYLDLINK | macho::MH_TWOLEVEL), put32(b, 0);
        for (const auto& c : all) b.insert(b.end(), c.begin(), c.end());
        b.resize(0x1000);
        return b;
    }
};

// What a reading of the slice says: nothing when it reads it whole.
template <class Read>
std::optional<std::string> refusal(const std::vector<std::uint8_t>& file, Read read) {
    try {
        read(macho::Bytes{file});
        return std::nullopt;
    } catch (const macho::Refusal& r) {
        return r.why;
    }
}

// The walk that signs any well-formed image, as the signing tool reads it:
// every command and every segment's sections.
void walk(const macho::Bytes& slice) {
    macho::eachCommand(slice, [](const macho::Command& c) {
        if (c.cmd == macho::LC_SEGMENT_64) macho::readSegment(c.bytes);
    });
}
void load(const macho::Bytes& slice) {
    macho::checkHeader(slice, macho::CPU_TYPE_X86_64);
    macho::readCommands(slice);
}

// The walk hands on each command where it lies in the slice.
TEST(Slices, TheWalkHandsOnEachCommandWhereItLies) {
    Fixture f;
    f.extra.push_back({});
    Fixture::put32(f.extra.back(), macho::LC_UUID), Fixture::put32(f.extra.back(), 24);
    f.extra.back().resize(24);
    const auto file = f.bytes();
    std::vector<std::pair<std::uint32_t, std::uint64_t>> seen;
    macho::eachCommand(macho::Bytes{file}, [&](const macho::Command& c) {
        seen.emplace_back(c.cmd, c.offset);
        EXPECT_EQ(c.bytes.le32(macho::lc::cmd, "a command"), c.cmd);
    });
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> expected = {
        {macho::LC_SEGMENT_64, 32}, {macho::LC_DYLD_INFO_ONLY, 32 + 152}, {macho::LC_UUID, 232}};
    EXPECT_EQ(seen, expected);
}

// A well-formed image the loader does not run is still walked whole (so that
// it can be signed and the loader then names its fault); a malformed one is
// refused by both, for the same reason.
TEST(Slices, TheWalkRefusesOnlyMalformedImagesAndTheLoaderMore) {
    constexpr std::uint32_t dylibType = 6, idDylibCommand = 0xd, threadLocalType = 0x11;
    struct Case {
        const char* what;
        std::function<void(Fixture&, std::vector<std::uint8_t>&)> change;
        std::optional<std::string> walk, load;  // nothing: read whole
    } cases[] = {
        {"a bundle", [](Fixture&, auto&) {}, std::nullopt, std::nullopt},
        {"a dylib naming itself",
         [](Fixture& f, auto& b) {
             f.filetype = dylibType;
             f.extra.push_back({});
             Fixture::put32(f.extra.back(), idDylibCommand), Fixture::put32(f.extra.back(), 24);
             f.extra.back().resize(24);
             b = f.bytes();
         },
         std::nullopt, "is of Mach-O file type 6, not a bundle"},
        {"a thread-local section",
         [](Fixture& f, auto& b) {
             f.sectionType = threadLocalType;
             b = f.bytes();
         },
         std::nullopt, "has section __TEXT,__text of type 0x11, which this loader does not know"},
        {"a section outside its segment",
         [](Fixture& f, auto& b) {
             f.sectionAddr = 0xff8;
             b = f.bytes();
         },
         "has section __TEXT,__text outside its segment", "outside its segment"},
        {"more commands than the header gives room for",
         [](Fixture&, auto& b) { b[macho::mh::ncmds] = 3; },
         "has a load command running past the end of its data", "running past the end"},
        {"commands longer than the header says",
         [](Fixture&, auto& b) { b[macho::mh::sizeofcmds] -= 8; },
         "has a load command running past the end of its data", "running past the end"},
        {"a command of no length", [](Fixture&, auto& b) { b[32 + 152 + macho::lc::cmdsize] = 0; },
         "has a load command of 0 bytes", "has a load command of 0 bytes"},
        {"a command not a multiple of 8 bytes",
         [](Fixture&, auto& b) { b[32 + 152 + macho::lc::cmdsize] = 44; },
         "has a load command of 44 bytes", "has a load command of 44 bytes"},
        {"a segment listing more sections than it holds",
         [](Fixture&, auto& b) { b[32 + macho::seg::nsects] = 2; },
         "has a section running past the end of its data", "has a section running past"},
        {"load commands past the end of the file", [](Fixture&, auto& b) { b.resize(100); },
         "has the load commands running past the end of its data", "running past the end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        auto file = f.bytes();
        c.change(f, file);
        EXPECT_EQ(refusal(file, walk), c.walk);
        const auto loaded = refusal(file, load);
        ASSERT_EQ(loaded.has_value(), c.load.has_value()) << loaded.value_or("read whole");
        if (loaded) {
            EXPECT_NE(loaded->find(*c.load), std::string::npos) << *loaded;
        }
    }
}

// The loader's refusals of faults no build makes, each shown by one change to
// the hand-made x86_64 slice of the fuzz target's seeds (fuzz/macho_seeds.py),
// which the loader accepts whole: its fix-up streams read through, its code
// pages checked against their hashes.
class Loader : public harness::InFolder {};

TEST_F(Loader, RefusesEachFaultOfTheHandMadeSlice) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the seed is an x86_64 slice, which only an x86_64 host runs";
#endif
    std::ifstream in(PLUSFX_MACHO_SEED, std::ios::binary);
    const std::vector<std::uint8_t> seed(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(seed.size(), 816u) << "the seed is not the one fuzz/macho_seeds.py writes";
    constexpr std::size_t code = 0x240, rebase = 0x260, bind = 0x265;  // where the seed has them
    struct Case {
        const char* what;
        std::size_t at;
        std::vector<std::uint8_t> bytes;
        std::string says;  // empty: accepted
        bool byHashes = false;  // found only when the pages' hashes are compared
    } cases[] = {
        {"nothing changed", 0, {}, ""},
        {"a rebase past its segment's end (offset 0x2000)",
         rebase + 2,
         {0x80, 0x40, 0x51},
         "has a rebase outside segment __DATA"},
        {"a rebase in a segment there is not",
         rebase + 1,
         {0x27},
         "has a rebase in segment 7, which does not exist"},
        {"a bind to a library the slice does not load",
         bind,
         {0x15},
         "binds _memset to library ordinal 5, which it does not load"},
        {"an offset past 64 bits",
         bind + 1,
         {0x71, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
         "has the bind opcodes holding a number too large"},
        {"an opcode the format does not have",
         rebase + 3,
         {0xe0},
         "has rebase opcode 0xe0, which this loader does not know"},
        {"a byte of code changed after signing",
         code,
         {0xcc},
         "has code page 0 (bytes 0 to 656) that does not match its hash in the code signature",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> slice = seed;
        std::copy(c.bytes.begin(), c.bytes.end(), slice.begin() + std::ptrdiff_t(c.at));
        const std::string expected = c.says.empty() ? "" : "the x86_64 slice " + c.says;
        // inspect() reads all that load() reads but the pages' hashes; load()
        // compares them before it maps anything.
        const auto inspected = plusfx::standin::macho_loader::inspect(slice);
        EXPECT_EQ(inspected.value_or(""), c.byHashes ? "" : expected);
        if (c.byHashes) {
            const fs::path file = dir / "+c~";
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(slice.data()), std::streamsize(slice.size()));
            std::string why;
            EXPECT_EQ(plusfx::standin::macho_loader::load(file, &why), nullptr);
            EXPECT_EQ(why, expected);
        }
    }
}

class Bundle : public harness::InFolder {
protected:
    void SetUp() override {
        InFolder::SetUp();
        contents = dir / "Contents";
        fs::create_directories(contents / "MacOS");
        fs::create_directories(contents / "_CodeSignature");
        write(contents / "Info.plist", "<plist/>");
        write(contents / "PkgInfo", "iLaX????");
        write(contents / "MacOS" / "+c~", "code");
        std::ifstream in(PLUSFX_SEAL_RULES, std::ios::binary);
        rules.assign(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const fs::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }
    // The seal of the bundle as it is now, written where the loader reads it.
    void seal() {
        std::string why;
        const auto text = plusfx::macho::resourceSeal(contents, "+c~", rules, &why);
        ASSERT_TRUE(text) << why;
        write(contents / plusfx::macho::codeResourcesPath, *text);
    }
    std::optional<std::string> check() {
        std::string why;
        const auto seal = plusfx::macho::readRegular(contents / plusfx::macho::codeResourcesPath,
                                                     plusfx::macho::largestFile, &why);
        return plusfx::macho::checkResources(contents, "+c~", seal);
    }
    fs::path contents;
    std::string rules;
};

// Only a regular file within the limit is read; everything else is named.
TEST_F(Bundle, OnlyRegularFilesOfBoundedSizeAreRead) {
    fs::create_symlink("/dev/zero", dir / "zero");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    write(dir / "large", std::string(2000, 'x'));
    write(dir / "small", "x");
    struct Case {
        const char* name;
        std::string why;  // empty: read
    } cases[] = {
        {"zero", "a link, not a regular file"},
        {"fifo", "not a regular file"},
        {"folder", "a folder, not a regular file"},
        {"large", "larger than 0 MiB"},
        {"missing", "no such file"},
        {"small", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        const auto bytes = plusfx::macho::readRegular(dir / c.name, 1000, &why);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(bytes.has_value(), c.why.empty());
    }
}

// The seal of a bundle without resources is the rules as they are; a
// resource gets both hashes, as codesign writes them.
TEST_F(Bundle, TheSealHoldsEveryResourceHashed) {
    seal();
    std::ifstream in(contents / plusfx::macho::codeResourcesPath, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), rules);
    fs::create_directory(contents / "Resources");
    write(contents / "Resources" / "a.txt", "a resource\n");
    seal();
    std::ifstream again(contents / plusfx::macho::codeResourcesPath, std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(again), {});
    EXPECT_NE(
        text.find("\t\t<key>Resources/a.txt</key>\n\t\t<data>\n\t\tbdNTLv14cgqDdhxMLUqpK8mhLcY=\n"),
        std::string::npos)
        << text;
    EXPECT_NE(
        text.find(
            "<key>hash2</key>\n\t\t\t<data>\n\t\t\tmE6TluZCXBUpGuN1Ip9mw0Xp0BiCpluNVe2U5kMsqy8=\n"),
        std::string::npos)
        << text;
    EXPECT_EQ(check(), std::nullopt);
}

// Every way a bundle may differ from its seal is named.
TEST_F(Bundle, ABundleThatDiffersFromItsSealIsRefused) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;  // after the seal
        std::string says;
    } cases[] = {
        {"an edited resource",
         [](const fs::path& c) { write(c / "Resources" / "a.txt", "edited\n"); },
         "Contents/Resources/a.txt does not match its hash in the resource seal"},
        {"a resource added", [](const fs::path& c) { write(c / "Resources" / "b.txt", "b"); },
         "Contents/Resources/b.txt is not in the resource seal"},
        {"a resource removed", [](const fs::path& c) { fs::remove(c / "Resources" / "a.txt"); },
         "Contents/Resources/a.txt, which the resource seal lists, is missing"},
        {"a resource become a link",
         [](const fs::path& c) {
             fs::remove(c / "Resources" / "a.txt");
             fs::create_symlink("/dev/zero", c / "Resources" / "a.txt");
         },
         "Contents/Resources/a.txt is a link"},
        {"a file at the top", [](const fs::path& c) { write(c / "stray", ""); },
         "Contents/stray is a file at the top of Contents"},
        {"nested code", [](const fs::path& c) { write(c / "MacOS" / "helper", ""); },
         "Contents/MacOS/helper is nested code"},
        {"the seal gone",
         [](const fs::path& c) { fs::remove(c / plusfx::macho::codeResourcesPath); },
         "Contents/Resources/a.txt is in a bundle without a resource seal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(contents / "Resources");
        fs::create_directory(contents / "Resources");
        write(contents / "Resources" / "a.txt", "a resource\n");
        seal();
        ASSERT_EQ(check(), std::nullopt);
        c.change(contents);
        const auto why = check();
        ASSERT_TRUE(why);
        EXPECT_NE(why->find(c.says), std::string::npos) << *why;
        fs::remove(contents / "stray");
        fs::remove(contents / "MacOS" / "helper");
    }
}

}  // namespace
