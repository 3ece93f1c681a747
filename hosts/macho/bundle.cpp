#include "bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace fs = std::filesystem;

namespace plusfx::macho {

std::optional<std::vector<std::uint8_t>> readRegular(const fs::path& file, std::uint64_t limit,
                                                     std::string* why) {
    // Opened without following a link and without waiting on a pipe, then
    // looked at through the descriptor: what is read is what was checked.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        *why = errno == ENOENT  ? "no such file"
               : errno == ELOOP ? "a link, not a regular file"
                                : std::strerror(errno);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = S_ISDIR(st.st_mode) ? "a folder, not a regular file" : "not a regular file";
    } else if (static_cast<std::uint64_t>(st.st_size) > limit) {
        *why = "larger than " + std::to_string(limit >> 20) + " MiB";
    } else {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t have = 0;
        for (ssize_t n; have < bytes.size(); have += static_cast<std::size_t>(n))
            if ((n = read(fd, bytes.data() + have, bytes.size() - have)) <= 0) break;
        if (have != bytes.size()) *why = "cut short while it was read";
    }
    close(fd);
    if (!why->empty()) return std::nullopt;
    return bytes;
}

namespace {

constexpr char base64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::span<const std::uint8_t> data) {
    std::string text;
    for (std::size_t at = 0; at < data.size(); at += 3) {
        const std::size_t n = std::min<std::size_t>(3, data.size() - at);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? data[at + k] : 0);
        for (std::size_t k = 0; k < 4; ++k)
            text += k <= n ? base64Digits[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    std::uint32_t v = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        const char* at = std::strchr(base64Digits, c);
        if (!at || c == '\0') return std::nullopt;
        v = v << 6 | static_cast<std::uint32_t>(at - base64Digits);
        if ((bits += 6) >= 8) bytes.push_back(static_cast<std::uint8_t>(v >> (bits -= 8)));
    }
    return bytes;
}

std::string escaped(std::string_view name) {
    std::string text;
    for (char c : name) {
        if (c == '&')
            text.append("&amp;");
        else if (c == '<')
            text.append("&lt;");
        else if (c == '>')
            text.append("&gt;");
        else
            text.push_back(c);
    }
    return text;
}

std::string unescaped(std::string_view text) {
    std::string name;
    for (std::size_t at = 0; at < text.size(); ++at) {
        bool entity = false;
        for (auto [code, c] : {std::pair{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}})
            if (text.substr(at).starts_with(code)) {
                name += c;
                at += std::strlen(code) - 1;
                entity = true;
                break;
            }
        if (!entity) name += text[at];
    }
    return name;
}

// Where a file sits in the seal's rules.
bool omitted(const std::string& name) {  // .DS_Store, a localisation's version
    return name == ".DS_Store" || name.ends_with("/.DS_Store") ||
           (name.starts_with("Resources/") && name.ends_with(".lproj/locversion.plist"));
}
bool inFirstVersion(const std::string& name) {  // the rules of "files"
    return name.starts_with("Resources/") || name == "version.plist";
}

// The files of Contents the seal binds, from the Contents folder, in the
// order codesign lists them; nothing, with the reason, when the bundle holds
// what the seal cannot bind.
std::optional<std::vector<std::string>> sealedFiles(const fs::path& contents,
                                                    std::string_view executable, std::string* why) {
    const std::string own[] = {std::string(infoPlistPath), std::string(pkgInfo),
                               std::string(codeResourcesPath), "MacOS/" + std::string(executable)};
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(contents, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        if (ec) break;
        const std::string name = it->path().lexically_relative(contents).generic_string();
        if (fs::is_directory(st)) continue;
        const auto refused = [&](const std::string& what) {
            *why = "Contents/" + name + " is " + what;
            return std::nullopt;
        };
        if (fs::is_symlink(st)) return refused("a link, which this bundle's seal does not bind");
        if (!fs::is_regular_file(st)) return refused("not a regular file");
        if (std::find(std::begin(own), std::end(own), name) != std::end(own) || omitted(name))
            continue;
        if (name.starts_with("_CodeSignature/"))
            return refused("a signature file this build does not make");
        if (name.starts_with("MacOS/"))
            return refused("nested code, which this build does not sign");
        if (name.find('/') == std::string::npos && name != "version.plist" &&
            name != "embedded.provisionprofile")
            return refused("a file at the top of Contents, which macOS takes for nested code");
        names.push_back(name);
    }
    if (ec) {
        *why = "the Contents folder cannot be listed (" + ec.message() + ")";
        return std::nullopt;
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The hashes of a file of the bundle, read as the loader reads every file.
std::optional<std::vector<std::uint8_t>> sealedBytes(const fs::path& contents,
                                                     const std::string& name, std::string* why) {
    std::string reason;
    auto bytes = readRegular(contents / name, largestFile, &reason);
    if (!bytes) *why = "Contents/" + name + " is " + reason;
    return bytes;
}

// The section `key` of a CodeResources: the text between its <dict> and
// </dict>, or nothing when it is <dict/> (or missing).
std::string_view section(std::string_view seal, std::string_view key) {
    std::string open("<key>");
    open.append(key).append("</key>");
    std::size_t at = seal.find(open);
    if (at == std::string_view::npos) return {};
    at = seal.find_first_not_of(" \t\r\n", at + open.size());
    if (at == std::string_view::npos || !seal.substr(at).starts_with("<dict>")) return {};
    // Entries hold dicts of their own: the section ends at the </dict> that
    // closes its opening.
    int depth = 0;
    for (std::size_t k = at; k < seal.size(); ++k) {
        if (seal.substr(k).starts_with("<dict>")) ++depth;
        if (seal.substr(k).starts_with("</dict>") && --depth == 0)
            return seal.substr(at + 6, k - at - 6);
    }
    return {};
}

// The text between <tag> and </tag> from `at` on, moving `at` past it.
std::optional<std::string_view> element(std::string_view text, std::string_view tag,
                                        std::size_t& at) {
    std::string open("<"), close("</");
    open.append(tag).append(">");
    close.append(tag).append(">");
    const std::size_t from = text.find(open, at);
    if (from == std::string_view::npos) return std::nullopt;
    const std::size_t to = text.find(close, from);
    if (to == std::string_view::npos) return std::nullopt;
    at = to + close.size();
    return text.substr(from + open.size(), to - from - open.size());
}

struct Sealed {
    std::vector<std::uint8_t> hash2;
    bool optional = false;
};

// The entries of "files2": each file's SHA-256, and whether it may be absent.
std::optional<std::map<std::string, Sealed>> readSeal(std::string_view seal, std::string* why) {
    std::map<std::string, Sealed> entries;
    const std::string_view files = section(seal, "files2");
    for (std::size_t at = 0;;) {
        const auto key = element(files, "key", at);
        if (!key) break;
        const std::size_t end = files.find("</dict>", at);
        const std::string_view entry = files.substr(at, end - at);
        std::size_t in = entry.find("<key>hash2</key>");
        const auto data = in == std::string_view::npos ? std::nullopt : element(entry, "data", in);
        const auto hash = data ? unbase64(*data) : std::nullopt;
        if (!hash || hash->size() != 32) {
            *why = "its resource seal lists " + unescaped(*key) +
                   " without a SHA-256 hash this loader can check";
            return std::nullopt;
        }
        entries[unescaped(*key)] = {*hash,
                                    entry.find("<key>optional</key>") != std::string_view::npos};
        at = end == std::string_view::npos ? files.size() : end + 7;
    }
    return entries;
}

}  // namespace

std::optional<std::string> resourceSeal(const fs::path& contents, std::string_view executable,
                                        std::string_view rules, std::string* why) {
    const auto names = sealedFiles(contents, executable, why);
    if (!names) return std::nullopt;
    std::string files, files2;
    for (const std::string& name : *names) {
        const auto bytes = sealedBytes(contents, name, why);
        if (!bytes) return std::nullopt;
        const std::string key = "\t\t<key>" + escaped(name) + "</key>\n";
        if (inFirstVersion(name))
            files += key + "\t\t<data>\n\t\t" + base64(sha1(*bytes)) + "\n\t\t</data>\n";
        files2 += key + "\t\t<dict>\n\t\t\t<key>hash2</key>\n\t\t\t<data>\n\t\t\t" +
                  base64(sha256(*bytes)) + "\n\t\t\t</data>\n\t\t</dict>\n";
    }
    std::string seal(rules);
    for (auto [key, body] : {std::pair{"files", &files}, {"files2", &files2}}) {
        const std::string empty = "\t<key>" + std::string(key) + "</key>\n\t<dict/>\n";
        const std::size_t at = seal.find(empty);
        if (at == std::string::npos) {
            *why = std::string("the rules hold no empty \"") + key + "\" to fill";
            return std::nullopt;
        }
        if (!body->empty())
            seal.replace(
                at, empty.size(),
                "\t<key>" + std::string(key) + "</key>\n\t<dict>\n" + *body + "\t</dict>\n");
    }
    return seal;
}

std::optional<std::string> checkResources(const fs::path& contents, std::string_view executable,
                                          const std::optional<std::vector<std::uint8_t>>& seal) {
    std::string why;
    const auto names = sealedFiles(contents, executable, &why);
    if (!names) return why;
    if (!seal) {
        if (names->empty()) return std::nullopt;
        return "Contents/" + names->front() + " is in a bundle without a resource seal";
    }
    auto entries = readSeal({reinterpret_cast<const char*>(seal->data()), seal->size()}, &why);
    if (!entries) return why;
    for (const std::string& name : *names) {
        const auto entry = entries->find(name);
        if (entry == entries->end()) return "Contents/" + name + " is not in the resource seal";
        const auto bytes = sealedBytes(contents, name, &why);
        if (!bytes) return why;
        const Digest d = sha256(*bytes);
        if (!std::equal(d.begin(), d.end(), entry->second.hash2.begin()))
            return "Contents/" + name + " does not match its hash in the resource seal";
        entries->erase(entry);
    }
    for (const auto& [name, entry] : *entries)
        if (!entry.optional)
            return "Contents/" + name + ", which the resource seal lists, is missing";
    return std::nullopt;
}

}  // namespace plusfx::macho
