// package-info.json, and the architectures of the externals it names, read
// from the binaries: the fat or thin Mach-O header of a bundle's executable,
// the PE header of a Windows DLL.
#include "documents.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <set>

namespace docgen {
namespace fs = std::filesystem;
namespace {

std::vector<unsigned char> head(const fs::path& file, std::size_t n) {
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> bytes(n);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(n));
    bytes.resize(std::size_t(in.gcount()));
    return bytes;
}

std::uint32_t big32(const std::vector<unsigned char>& b, std::size_t at) {
    return at + 4 > b.size() ? 0 : std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
                                       std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}
std::uint32_t little32(const std::vector<unsigned char>& b, std::size_t at) {
    return at + 4 > b.size() ? 0 : std::uint32_t(b[at + 3]) << 24 | std::uint32_t(b[at + 2]) << 16 |
                                       std::uint32_t(b[at + 1]) << 8 | b[at];
}

std::string machOCpu(std::uint32_t cpu) {
    if (cpu == 0x01000007) return "x64";
    if (cpu == 0x0100000C) return "aarch64";
    return "";
}

// The executables of the bundles in externals/ (+NAME~.mxo/Contents/MacOS/*)
// and the .mxe64 files, with their architectures.
std::set<std::string> architectures(const fs::path& externals, bool mac) {
    std::set<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(externals, ec)) {
        std::vector<std::string> archs;
        if (mac && e.path().extension() == ".mxo") {
            for (const auto& x : fs::directory_iterator(e.path() / "Contents" / "MacOS", ec))
                for (auto& a : machOArchitectures(x.path())) archs.push_back(a);
        } else if (!mac && e.path().extension() == ".mxe64") {
            archs = peArchitectures(e.path());
        }
        found.insert(archs.begin(), archs.end());
    }
    return found;
}

}  // namespace

std::vector<std::string> machOArchitectures(const fs::path& file) {
    const auto b = head(file, 4096);
    std::vector<std::string> archs;
    if (big32(b, 0) == 0xCAFEBABE) {  // universal binary: a count, then 20 bytes per architecture
        const std::uint32_t count = std::min<std::uint32_t>(big32(b, 4), 16);
        for (std::uint32_t k = 0; k < count; ++k)
            if (auto a = machOCpu(big32(b, 8 + 20 * k)); !a.empty()) archs.push_back(a);
    } else if (little32(b, 0) == 0xFEEDFACF) {  // one 64-bit architecture
        if (auto a = machOCpu(little32(b, 4)); !a.empty()) archs.push_back(a);
    }
    return archs;
}

std::vector<std::string> peArchitectures(const fs::path& file) {
    const auto b = head(file, 4096);
    if (b.size() < 64 || b[0] != 'M' || b[1] != 'Z') return {};
    const std::uint32_t pe = little32(b, 0x3C);
    if (pe + 6 > b.size() || little32(b, pe) != 0x00004550) return {};
    const unsigned machine = b[pe + 4] | unsigned(b[pe + 5]) << 8;
    if (machine == 0x8664) return {"x64"};
    if (machine == 0xAA64) return {"aarch64"};
    return {};
}

std::string packageInfo(const fs::path& folder, const PackageInfo& p) {
    nlohmann::ordered_json j;
    j["name"] = "plusfx";
    j["displayname"] = "plusfx";
    j["version"] = p.version;
    j["author"] = p.author;
    j["description"] = p.description;
    j["tags"] = {"audio", "MSP", "effects"};
    j["max_version_min"] = p.maxVersionMin;
    j["max_version_max"] = "none";
    nlohmann::ordered_json os = nlohmann::ordered_json::object();
    for (const auto& [key, mac] : {std::pair{"macintosh", true}, std::pair{"windows", false}}) {
        const auto archs = architectures(folder / "externals", mac);
        if (!archs.empty()) os[key] = {{"platform", std::vector<std::string>(archs.begin(), archs.end())},
                                       {"min_version", "none"}};
    }
    j["os"] = os;
    j["homepatcher"] = p.homepatcher;
    return j.dump(1, '\t') + "\n";
}

}  // namespace docgen
