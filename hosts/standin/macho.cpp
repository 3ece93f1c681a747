// The stand-in host's Mach-O loader: runs the slice of a macOS bundle that
// matches this machine (x86_64 natively, arm64 on aarch64 Linux) the way
// macOS would load it into Max.
//
//   1. Pick the slice from the universal file.
//   2. Read its load commands; anything the loader does not know is refused.
//   3. Check the code signature as the kernel does before arm64 code runs:
//      every page against its SHA-256 hash, and the bundle's Info.plist,
//      requirements and resource seal where the signature binds them.
//   4. Map the segments at one base, apply the rebase and bind opcode streams
//      (lazy pointers too, so dyld_stub_binder is never entered), set each
//      segment's protection.
//   5. Run the module initialisers and return ext_main.
//
// What the imports resolve to is macho_imports.cpp's. A refusal is one line
// naming what was refused.

#include "macho.h"
#include "macho_imports.h"

#include "bundle.h"
#include "signature.h"
#include "slice.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using namespace plusfx::macho;

namespace plusfx::standin::macho_loader {
namespace {

// This machine's slice.
#if defined(__x86_64__)
constexpr std::uint32_t thisCpu = CPU_TYPE_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t thisCpu = CPU_TYPE_ARM64;
#else
constexpr std::uint32_t thisCpu = 0;  // no slice runs here
#endif

// ---------------------------------------------------------------------------
// The code signature.

// The files of the bundle around the executable that its signature may bind.
struct BundleFiles {
    std::optional<std::vector<std::uint8_t>> infoPlist, codeResources;
};

// A file of the bundle: only a regular file of bounded size is read (a link
// to /dev/zero would never end, a pipe never start). Nothing when there is
// none; a refusal when there is something else.
std::optional<std::vector<std::uint8_t>> readFile(const fs::path& file, const std::string& name,
                                                  std::uint64_t limit = largestFile) {
    std::string why;
    auto bytes = readRegular(file, limit, &why);
    if (!bytes && why != "no such file") refuse("is in a bundle whose " + name + " is " + why);
    return bytes;
}

std::string_view text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The Contents folder when the executable is its bundle's main one
// (Contents/MacOS/NAME with an Info.plist naming NAME).
std::optional<fs::path> contentsOf(const fs::path& executable) {
    const fs::path macos = executable.parent_path();
    if (macos.filename() != "MacOS") return std::nullopt;
    const fs::path contents = macos.parent_path();
    const auto plist = readFile(contents / infoPlistPath, "Contents/Info.plist");
    if (!plist || plistString(text(*plist), "CFBundleExecutable") != executable.filename().string())
        return std::nullopt;
    return contents;
}

// Only Contents stands at the top of a bundle: macOS refuses anything else
// there, which no seal covers.
void checkBundleRoot(const fs::path& contents) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(contents.parent_path(), ec); !ec && it != fs::end(it);
         it.increment(ec))
        if (it->path().filename() != "Contents")
            refuse("is in a bundle holding " + it->path().filename().string() +
                   " beside Contents, which macOS refuses");
    if (ec) refuse("is in a bundle that cannot be listed (" + ec.message() + ")");
}

// Reads what the signature may bind, and refuses a bundle holding files that
// its resource seal does not bind as they are.
BundleFiles bundleFiles(const fs::path& executable) {
    BundleFiles f;
    const auto contents = contentsOf(executable);
    if (!contents) return f;
    checkBundleRoot(*contents);
    f.infoPlist = readFile(*contents / infoPlistPath, "Contents/Info.plist");
    f.codeResources =
        readFile(*contents / codeResourcesPath, "Contents/" + std::string(codeResourcesPath));
    if (const auto fault =
            checkResources(*contents, executable.filename().string(), f.codeResources))
        refuse("is in a bundle whose " + *fault);
    return f;
}

// Every page of the slice up to the signature against its hash.
void checkPages(const Bytes& slice, const Directory& d, std::uint32_t signatureOffset) {
    if (d.codeLimit != signatureOffset)
        refuse("has a code signature covering " + std::to_string(d.codeLimit) + " bytes, not the " +
               std::to_string(signatureOffset) + " before it");
    const std::uint64_t page = std::uint64_t(1) << d.pageShift;
    if (d.nCodeSlots != (d.codeLimit + page - 1) / page)
        refuse("has " + std::to_string(d.nCodeSlots) + " page hashes for " +
               std::to_string(d.codeLimit) + " bytes");
    for (std::uint32_t k = 0; k < d.nCodeSlots; ++k) {
        const std::uint64_t from = k * page, to = std::min<std::uint64_t>(from + page, d.codeLimit);
        if (sha256(slice.at(from, to - from, "a code page")) != d.hash(k))
            refuse("has code page " + std::to_string(k) + " (bytes " + std::to_string(from) +
                   " to " + std::to_string(to) +
                   ") that does not match its hash in the code signature");
    }
}

// The special slots the signature binds: the bundle's Info.plist (and with
// it the identifier), the resource seal, and blobs of the SuperBlob itself.
void checkSpecialSlots(const Directory& d,
                       const std::map<std::uint32_t, std::span<const std::uint8_t>>& blobs,
                       const BundleFiles& files) {
    bool sealBound = false;
    for (std::uint32_t slot = 1; slot <= d.nSpecialSlots; ++slot) {
        const Digest h = d.hash(-std::int64_t(slot));
        if (std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; })) continue;
        if (slot == CSSLOT_INFOSLOT) {
            if (!files.infoPlist)
                refuse("has a signature binding an Info.plist, but none stands beside it");
            if (sha256(*files.infoPlist) != h)
                refuse("has an Info.plist that does not match its hash in the code signature");
            const auto id = plistString(text(*files.infoPlist), "CFBundleIdentifier");
            if (id != d.identifier)
                refuse("is signed as '" + d.identifier +
                       "', but its Info.plist names the bundle '" + id.value_or("") + "'");
        } else if (slot == CSSLOT_RESOURCEDIR) {
            if (!files.codeResources)
                refuse("has a signature binding a resource seal, but there is no " +
                       std::string(codeResourcesPath));
            if (sha256(*files.codeResources) != h)
                refuse("has a " + std::string(codeResourcesPath) +
                       " that does not match its hash in the code signature");
            sealBound = true;
        } else if (slot == CSSLOT_REQUIREMENTS || slot == CSSLOT_APPLICATION ||
                   slot == CSSLOT_ENTITLEMENTS || slot == CSSLOT_DER_ENTITLEMENTS) {
            const auto blob = blobs.find(slot);
            if (blob == blobs.end() || sha256(blob->second) != h)
                refuse("has a code signature whose blob " + std::to_string(slot) +
                       " does not match its hash");
        } else {
            refuse("has a code signature binding special slot " + std::to_string(slot) +
                   ", which this loader does not know");
        }
    }
    if (files.codeResources && !sealBound)
        refuse("has a " + std::string(codeResourcesPath) + " that its signature does not bind");
}

void checkSignature(const Bytes& slice, const Layout& l, const BundleFiles& files, bool hashes) {
    if (l.signature.size == 0)
        refuse("is not code-signed (the build signs every slice; macOS kills unsigned arm64 code)");
    const Bytes sig{slice.at(l.signature.offset, l.signature.size, "the code signature")};
    const auto blobs = blobsOf(sig);
    const Directory d = readDirectory(Bytes{blobs.at(CSSLOT_CODEDIRECTORY)});
    if (!hashes) return;
    checkPages(slice, d, l.signature.offset);
    checkSpecialSlots(d, blobs, files);
}

// ---------------------------------------------------------------------------
// Mapping and fix-ups.

struct Image {
    std::uint8_t* base = nullptr;
    std::size_t size = 0;
    const Layout* layout = nullptr;
    std::span<const Export> runtime;  // a plugin's runtime imports, else none

    // The address of a pointer slot SEGMENT + OFFSET, refused when it leaves
    // the segment. WHAT (of SYMBOL) names the fix-up in the refusal.
    std::uint8_t* slot(std::uint64_t segment, std::uint64_t offset, std::string_view what,
                       std::string_view symbol = {}) const {
        const auto fixUp = [&] {
            return std::string(what) + (symbol.empty() ? "" : " of " + std::string(symbol));
        };
        if (segment >= layout->segments.size())
            refuse("has " + fixUp() + " in segment " + std::to_string(segment) +
                   ", which does not exist");
        const Segment& s = layout->segments[segment];
        if (offset > s.vmsize || s.vmsize - offset < 8)
            refuse("has " + fixUp() + " outside segment " + s.name);
        return base + s.vmaddr + offset;
    }
    // A repeat count of an opcode, refused when it exceeds the image's
    // pointer slots.
    std::uint64_t repeats(std::uint64_t n, std::string_view what) const {
        if (n > size / 8)
            refuse("has " + std::string(what) + " repeated " + std::to_string(n) + " times");
        return n;
    }
    // How many fix-ups one opcode stream may make: one per pointer slot of
    // the image. A stream whose address wraps round onto the same slot, or
    // that starts over again and again, stops there, so that no stream can
    // keep the loader busy for long.
    std::uint64_t fixUpBudget() const { return size / 8; }
    bool inCode(std::uint64_t address) const {
        return std::any_of(layout->segments.begin(), layout->segments.end(), [&](const Segment& s) {
            return (s.initprot & VM_PROT_EXECUTE) && address >= s.vmaddr &&
                   address - s.vmaddr < s.vmsize;
        });
    }
};

std::size_t pageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
std::size_t roundUp(std::uint64_t v, std::size_t page) { return (v + page - 1) / page * page; }

Image mapSegments(const Bytes& slice, const Layout& l) {
    const std::size_t page = pageSize();
    std::uint64_t end = 0;
    for (const Segment& s : l.segments) {
        if (s.vmaddr % page)
            refuse("has segment " + s.name + " at " + hex(s.vmaddr) +
                   ", not on a page of this machine (" + std::to_string(page) + " bytes)");
        if (s.vmaddr < end) refuse("has segment " + s.name + " overlapping the one before it");
        if (s.filesize > s.vmsize) refuse("has segment " + s.name + " with more file than memory");
        slice.at(s.fileoff, s.filesize, "segment " + s.name);
        end = s.vmaddr + s.vmsize;
        if (end < s.vmaddr || end > (std::uint64_t(1) << 32))
            refuse("has segment " + s.name + " ending beyond 4 GiB");
    }
    Image image{nullptr, roundUp(end, page), &l, {}};
    void* p = mmap(nullptr, image.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        refuse("needs " + std::to_string(image.size) + " bytes of memory, which it did not get");
    image.base = static_cast<std::uint8_t*>(p);
    for (const Segment& s : l.segments)
        if (s.filesize)
            std::memcpy(image.base + s.vmaddr, slice.all.data() + s.fileoff, s.filesize);
    return image;
}

// The rebase opcodes: every pointer the linker stored as an address in the
// file gets the base the image was mapped at.
void applyRebases(const Image& image, Cursor c) {
    std::uint64_t segment = 0, offset = 0, budget = image.fixUpBudget();
    const auto rebase = [&] {
        if (budget-- == 0) refuse("has more rebases than its image has pointer slots");
        std::uint8_t* p = image.slot(segment, offset, "a rebase");
        putLittleEndian64(p, littleEndian64(p) + reinterpret_cast<std::uintptr_t>(image.base));
    };
    while (!c.done()) {
        const std::uint8_t op = c.byte(), imm = op & REBASE_IMMEDIATE_MASK;
        switch (op & REBASE_OPCODE_MASK) {
            case REBASE_OPCODE_DONE:
                return;
            case REBASE_OPCODE_SET_TYPE_IMM:
                if (imm != REBASE_TYPE_POINTER)
                    refuse("has a rebase of type " + std::to_string(imm) +
                           ", which this loader does not apply");
                break;
            case REBASE_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB:
                segment = imm, offset = c.uleb();
                break;
            case REBASE_OPCODE_ADD_ADDR_ULEB:
                offset += c.uleb();
                break;
            case REBASE_OPCODE_ADD_ADDR_IMM_SCALED:
                offset += imm * 8u;
                break;
            case REBASE_OPCODE_DO_REBASE_IMM_TIMES:
                for (int i = 0; i < imm; ++i, offset += 8) rebase();
                break;
            case REBASE_OPCODE_DO_REBASE_ULEB_TIMES:
                for (std::uint64_t i = 0, n = image.repeats(c.uleb(), "a rebase"); i < n;
                     ++i, offset += 8)
                    rebase();
                break;
            case REBASE_OPCODE_DO_REBASE_ADD_ADDR_ULEB:
                rebase();
                offset += c.uleb() + 8;
                break;
            case REBASE_OPCODE_DO_REBASE_ULEB_TIMES_SKIPPING_ULEB: {
                const std::uint64_t n = image.repeats(c.uleb(), "a rebase"), skip = c.uleb();
                for (std::uint64_t i = 0; i < n; ++i, offset += skip + 8) rebase();
                break;
            }
            default:
                refuse("has rebase opcode " + hex(op) + ", which this loader does not know");
        }
    }
}

// The bind opcodes: every import's pointer slot gets its address. In the lazy
// stream DONE only ends one entry.
void applyBinds(const Image& image, Cursor c, bool lazy) {
    std::int64_t ordinal = 0, addend = 0;
    std::uint64_t segment = 0, offset = 0, budget = image.fixUpBudget();
    std::string name;
    void* target = nullptr;  // what ordinal and name resolve to, once they are both set
    const auto bind = [&] {
        if (budget-- == 0) refuse("has more binds than its image has pointer slots");
        if (!target) target = resolve(*image.layout, ordinal, name, image.runtime);
        putLittleEndian64(
            image.slot(segment, offset, "a bind", name),
            reinterpret_cast<std::uintptr_t>(target) + static_cast<std::uint64_t>(addend));
        offset += 8;
    };
    while (!c.done()) {
        const std::uint8_t op = c.byte(), imm = op & BIND_IMMEDIATE_MASK;
        switch (op & BIND_OPCODE_MASK) {
            case BIND_OPCODE_DONE:
                if (!lazy) return;
                break;
            case BIND_OPCODE_SET_DYLIB_ORDINAL_IMM:
                ordinal = imm, target = nullptr;
                break;
            case BIND_OPCODE_SET_DYLIB_ORDINAL_ULEB:
                ordinal = static_cast<std::int64_t>(c.uleb()), target = nullptr;
                break;
            case BIND_OPCODE_SET_DYLIB_SPECIAL_IMM:
                ordinal = imm ? static_cast<std::int8_t>(BIND_OPCODE_MASK | imm) : 0,
                target = nullptr;
                break;
            case BIND_OPCODE_SET_SYMBOL_TRAILING_FLAGS_IMM:
                name = c.cstring(), target = nullptr;
                if (imm)
                    refuse("binds " + name + " with symbol flags " + hex(imm) +
                           ", which this loader does not handle");
                break;
            case BIND_OPCODE_SET_TYPE_IMM:
                if (imm != BIND_TYPE_POINTER)
                    refuse("has a bind of type " + std::to_string(imm) +
                           ", which this loader does not apply");
                break;
            case BIND_OPCODE_SET_ADDEND_SLEB:
                addend = c.sleb();
                break;
            case BIND_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB:
                segment = imm, offset = c.uleb();
                break;
            case BIND_OPCODE_ADD_ADDR_ULEB:
                offset += c.uleb();
                break;
            case BIND_OPCODE_DO_BIND:
                bind();
                break;
            case BIND_OPCODE_DO_BIND_ADD_ADDR_ULEB:
                bind(), offset += c.uleb();
                break;
            case BIND_OPCODE_DO_BIND_ADD_ADDR_IMM_SCALED:
                bind(), offset += imm * 8u;
                break;
            case BIND_OPCODE_DO_BIND_ULEB_TIMES_SKIPPING_ULEB: {
                const std::uint64_t n = image.repeats(c.uleb(), "a bind"), skip = c.uleb();
                for (std::uint64_t i = 0; i < n; ++i) bind(), offset += skip;
                break;
            }
            default:
                refuse("has bind opcode " + hex(op) + ", which this loader does not know");
        }
    }
}

Cursor stream(const Bytes& slice, Range r, std::string_view what) {
    return Cursor{slice.at(r.offset, r.size, what), what};
}

// Each segment as its load command asks, __DATA_CONST read-only once its
// pointers are set, as dyld leaves it.
void protect(const Image& image) {
    for (const Segment& s : image.layout->segments) {
        std::uint32_t prot = s.initprot;
        if (s.name == "__DATA_CONST") prot &= ~VM_PROT_WRITE;
        const int posix = (prot & VM_PROT_READ ? PROT_READ : 0) |
                          (prot & VM_PROT_WRITE ? PROT_WRITE : 0) |
                          (prot & VM_PROT_EXECUTE ? PROT_EXEC : 0);
        if (s.vmsize && mprotect(image.base + s.vmaddr, roundUp(s.vmsize, pageSize()), posix) != 0)
            refuse("could not protect segment " + s.name);
    }
}

// The module initialisers (static constructors, the x86_64 slices' choice of
// vector code), in the order the sections list them.
std::vector<void (*)()> initialisers(const Image& image) {
    std::vector<void (*)()> inits;
    for (const Segment& s : image.layout->segments)
        for (const Section& x : s.sections) {
            if (x.type != S_MOD_INIT_FUNC_POINTERS) continue;
            for (std::uint64_t at = x.addr; at + 8 <= x.addr + x.size; at += 8) {
                const std::uint64_t f =
                    littleEndian64(image.base + at) - reinterpret_cast<std::uintptr_t>(image.base);
                if (!image.inCode(f))
                    refuse("has an initialiser in " + x.name + " outside its code");
                inits.push_back(reinterpret_cast<void (*)()>(image.base + f));
            }
        }
    return inits;
}

// The address the export trie gives a symbol, from the image's start.
std::uint64_t exported(const Bytes& slice, const Layout& l, std::string_view symbol) {
    Cursor c = stream(slice, l.exports, "the export trie");
    std::string_view rest = symbol;
    for (std::size_t steps = 0; steps <= c.bytes.size(); ++steps) {
        const std::uint64_t terminal = c.uleb();
        const std::size_t children = c.at + terminal;
        if (rest.empty()) {
            if (!terminal) break;
            const std::uint64_t flags = c.uleb();
            if ((flags & EXPORT_SYMBOL_FLAGS_KIND_MASK) != EXPORT_SYMBOL_FLAGS_KIND_REGULAR ||
                (flags & (EXPORT_SYMBOL_FLAGS_REEXPORT | EXPORT_SYMBOL_FLAGS_STUB_AND_RESOLVER)))
                refuse("exports " + std::string(symbol) + " with flags " + hex(flags) +
                       ", which this loader does not handle");
            return c.uleb();
        }
        c.at = children;
        std::optional<std::uint64_t> next;
        for (std::uint8_t n = c.byte(); n > 0 && !next; --n) {
            const std::string edge = c.cstring();
            const std::uint64_t child = c.uleb();
            if (rest.starts_with(edge) && !edge.empty())
                rest.remove_prefix(edge.size()), next = child;
        }
        if (!next) break;
        c.at = *next;
    }
    refuse("does not export " + std::string(symbol));
}

// A slice checked, mapped, its fix-ups applied and its protections set, not
// yet run: where it lies, its initialisers and ext_main's offset in it.
struct Prepared {
    std::uint8_t* base;
    std::size_t size;
    std::vector<void (*)()> inits;
    std::uint64_t entry;
};

// With `hashes` false the code signature's structure is read but not its
// hashes compared: for the fuzz target, which cannot forge them. `symbol` is
// the export handed back (an external's _ext_main, a plugin's entry), and
// `runtime` the imports a plugin's runtime may have besides an external's.
Prepared prepare(const Bytes& slice, const BundleFiles& files, bool hashes,
                 std::string_view symbol = "_ext_main", std::span<const Export> runtime = {}) {
    checkHeader(slice, thisCpu);
    const Layout l = readCommands(slice);
    checkSignature(slice, l, files, hashes);
    const std::uint64_t entry = exported(slice, l, symbol);
    if (l.weakBind.size) refuse("has weak binds, which this loader does not apply");
    Image image = mapSegments(slice, l);
    image.runtime = runtime;
    try {
        applyRebases(image, stream(slice, l.rebase, "the rebase opcodes"));
        applyBinds(image, stream(slice, l.bind, "the bind opcodes"), false);
        applyBinds(image, stream(slice, l.lazyBind, "the lazy bind opcodes"), true);
        // An external's entry is a function; a plugin's may be data (CLAP's).
        if (runtime.empty() ? !image.inCode(entry) : entry >= image.size)
            refuse("exports " + std::string(symbol) + " outside its " +
                   (runtime.empty() ? "code" : "image"));
        Prepared p{image.base, image.size, initialisers(image), entry};
        protect(image);
        return p;
    } catch (...) {
        munmap(image.base, image.size);
        throw;
    }
}

void* loadSlice(const Bytes& slice, const fs::path& executable, std::string_view symbol,
                std::span<const Export> runtime) {
    const Prepared p = prepare(slice, bundleFiles(executable), true, symbol, runtime);
    for (auto init : p.inits) init();
    return p.base + p.entry;
}

// The file's slice for this machine loaded, or the refusal in `why`.
void* loadFile(const fs::path& executable, std::string_view symbol, std::span<const Export> runtime,
               std::string* why) {
    std::string reason;
    const auto bytes = readRegular(executable, largestExecutable, &reason);
    if (!bytes) {
        *why = "cannot read it: it is " + reason;
        return nullptr;
    }
    const Bytes file{*bytes};
    std::string part = "the file";
    try {
        const Bytes slice = pickSlice(file, thisCpu);
        part = "the " + cpuName(thisCpu) + " slice";
        return loadSlice(slice, executable, symbol, runtime);
    } catch (const Refusal& r) {
        *why = part + " " + r.why;
        return nullptr;
    }
}

}  // namespace

bool isMachO(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::uint8_t head[4] = {};
    if (!fs::is_regular_file(file) || !in.read(reinterpret_cast<char*>(head), 4)) return false;
    const std::uint32_t big = bigEndian32(head);
    return big == FAT_MAGIC || big == FAT_MAGIC_64 || littleEndian32(head) == MH_MAGIC_64;
}

std::optional<fs::path> executableOf(const fs::path& bundle, std::string* why) {
    std::string reason;
    const auto plist = readRegular(bundle / "Contents" / infoPlistPath, largestFile, &reason);
    if (!plist) {
        *why = "no bundle at " + bundle.string() + " (its Contents/Info.plist is " +
               (reason == "no such file" ? "missing" : reason) + ")";
        return std::nullopt;
    }
    const auto name = plistString(text(*plist), "CFBundleExecutable");
    if (!name || name->empty() || name->find('/') != std::string::npos || name->front() == '.') {
        *why = bundle.string() + ": its Info.plist names no executable";
        return std::nullopt;
    }
    return bundle / "Contents" / "MacOS" / *name;
}

std::optional<std::string> inspect(std::span<const std::uint8_t> bytes) {
    const Bytes file{bytes};
    std::string part = "the file";
    try {
        const Bytes slice = pickSlice(file, thisCpu);
        part = "the " + cpuName(thisCpu) + " slice";
        const Prepared p = prepare(slice, {}, false);
        munmap(p.base, p.size);
        return std::nullopt;
    } catch (const Refusal& r) {
        return part + " " + r.why;
    }
}

Entry load(const fs::path& executable, std::string* why) {
    return reinterpret_cast<Entry>(loadFile(executable, "_ext_main", {}, why));
}

void* loadPlugin(const fs::path& executable, std::string_view symbol, std::string* why) {
    const auto runtime = runtimeImports();
    if (runtime.empty()) {
        *why = "this host runs no plugin's slice on this machine";
        return nullptr;
    }
    return loadFile(executable, symbol, runtime, why);
}

}  // namespace plusfx::standin::macho_loader
