#include "bundle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;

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

class Bundle : public testing::Test {
protected:
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "plusfx-macho-XXXXXX").string();
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        dir = t;
        contents = dir / "Contents";
        fs::create_directories(contents / "MacOS");
        fs::create_directories(contents / "_CodeSignature");
        write(contents / "Info.plist", "<plist/>");
        write(contents / "PkgInfo", "iLaX????");
        write(contents / "MacOS" / "+c~", "code");
        std::ifstream in(PLUSFX_SEAL_RULES, std::ios::binary);
        rules.assign(std::istreambuf_iterator<char>(in), {});
    }
    void TearDown() override { fs::remove_all(dir); }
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
    fs::path dir, contents;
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
