// package-info.json, and what the externals it names need, read from the
// binaries: the architectures and load commands of a bundle's executable
// (fat or thin Mach-O), the PE header of a Windows DLL.
#include "documents.h"
#include "bundle.h"
#include "slice.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>

namespace plusfx::docgen {
namespace fs = std::filesystem;
namespace {

std::vector<unsigned char> head(const fs::path& file, std::size_t n) {
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> bytes(n);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(n));
    bytes.resize(std::size_t(in.gcount()));
    return bytes;
}

std::uint32_t little32(const std::vector<unsigned char>& b, std::size_t at) {
    return at + 4 > b.size() ? 0
                             : std::uint32_t(b[at + 3]) << 24 | std::uint32_t(b[at + 2]) << 16 |
                                   std::uint32_t(b[at + 1]) << 8 | b[at];
}

std::string machOCpu(std::uint32_t cpu) {
    if (cpu == macho::CPU_TYPE_X86_64) return "x64";
    if (cpu == macho::CPU_TYPE_ARM64) return "aarch64";
    return "";
}

// Each slice of a Mach-O file: its architecture and the lowest macOS it
// declares (LC_BUILD_VERSION, or LC_VERSION_MIN_MACOSX in older links), as
// 0xMMMMmmpp, 0 when it declares none. Nothing for a file the Mach-O
// library's walk refuses.
struct Slice {
    std::string arch;
    std::uint32_t minimum = 0;
};
std::vector<Slice> machOSlices(const fs::path& file) {
    using namespace macho;
    std::string why;
    const auto bytes = readRegular(file, largestExecutable, &why);
    if (!bytes) return {};
    std::vector<Slice> slices;
    try {
        for (const Bytes& slice : slicesOf(Bytes{*bytes})) {
            Slice s{machOCpu(slice.le32(mh::cputype, "the slice header"))};
            eachCommand(slice, [&](const Command& c) {
                if (c.cmd == LC_BUILD_VERSION)
                    s.minimum =
                        std::max(s.minimum, c.bytes.le32(build_version::minos, "LC_BUILD_VERSION"));
                if (c.cmd == LC_VERSION_MIN_MACOSX)
                    s.minimum = std::max(
                        s.minimum, c.bytes.le32(version_min::version, "LC_VERSION_MIN_MACOSX"));
            });
            if (!s.arch.empty()) slices.push_back(s);
        }
    } catch (const Refusal&) {
        return {};
    }
    return slices;
}

// What the externals in externals/ need: the architectures of the bundles'
// executables (+NAME~.mxo/Contents/MacOS/*) or of the .mxe64 files, and for
// macOS the newest of the lowest versions they declare.
struct Needs {
    std::set<std::string> archs;
    std::uint32_t macosMinimum = 0;
};
Needs needs(const fs::path& externals, bool mac) {
    Needs found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(externals, ec)) {
        if (mac && e.path().extension() == ".mxo") {
            for (const auto& x : fs::directory_iterator(e.path() / "Contents" / "MacOS", ec))
                for (const auto& s : machOSlices(x.path())) {
                    found.archs.insert(s.arch);
                    found.macosMinimum = std::max(found.macosMinimum, s.minimum);
                }
        } else if (!mac && e.path().extension() == ".mxe64") {
            for (auto& a : peArchitectures(e.path())) found.archs.insert(a);
        }
    }
    return found;
}

// 0x000B0000 -> "11.0", 0x000A0F02 -> "10.15.2"; "none" for 0.
std::string versionText(std::uint32_t v) {
    if (v == 0) return "none";
    char text[32];
    if (v & 0xFF)
        std::snprintf(text, sizeof text, "%u.%u.%u", v >> 16, (v >> 8) & 0xFF, v & 0xFF);
    else
        std::snprintf(text, sizeof text, "%u.%u", v >> 16, (v >> 8) & 0xFF);
    return text;
}

// Every file of the package but package-info.json, by its top folder:
// {"help": ["+compand~.maxhelp", ...], "docs": ["refpages/plusfx/...", ...]};
// a file at the top is listed under "".
nlohmann::ordered_json fileList(const fs::path& folder) {
    std::map<std::string, std::set<std::string>> byFolder;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file() || e.path().filename() == "package-info.json") continue;
        const fs::path relative = fs::relative(e.path(), folder);
        const std::string top = relative.begin()->string();
        if (relative.has_parent_path())
            byFolder[top].insert(fs::relative(e.path(), folder / top).generic_string());
        else
            byFolder[""].insert(top);
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::object();
    for (const auto& [top, files] : byFolder)
        list[top] = std::vector<std::string>(files.begin(), files.end());
    return list;
}

}  // namespace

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
    j["authors"] = {p.author};
    j["description"] = p.description;
    j["website"] = p.website;
    j["tags"] = {"audio", "MSP", "effects"};
    j["max_version_min"] = p.maxVersionMin;
    j["max_version_max"] = "none";
    nlohmann::ordered_json os = nlohmann::ordered_json::object();
    for (const auto& [key, mac] : {std::pair{"macintosh", true}, std::pair{"windows", false}}) {
        const Needs n = needs(folder / "externals", mac);
        if (!n.archs.empty())
            os[key] = {{"platform", std::vector<std::string>(n.archs.begin(), n.archs.end())},
                       {"min_version", mac ? versionText(n.macosMinimum) : "none"}};
    }
    j["os"] = os;
    j["package_extra"] = {{"reverse_domain", p.reverseDomain}, {"copyright", p.copyright}};
    j["homepatcher"] = p.homepatcher;
    j["extends"] = "";
    j["extensible"] = 0;
    j["filelist"] = fileList(folder);
    return j.dump(1, '\t') + "\n";
}

}  // namespace plusfx::docgen
