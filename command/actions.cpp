#include "actions.h"

#include "memory.h"
#include "class_rows.h"
#include "staged.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace plusfx::command {

namespace {

[[noreturn]] void fail(const std::string& origin, const std::string& what) {
    throw Failure(origin.empty() ? what : origin + ": " + what);
}

// A score or block file's text. Only a regular file (or standard input, "-")
// of at most maxListFile bytes is read (a device such as /dev/zero would
// never end).
std::string contents(const std::filesystem::path& file) {
    const std::string name = readName(file);
    const auto cannot = [&](const std::string& why) {
        return Failure("cannot read " + name + ": " + why);
    };
    const bool standard = isStandardInput(file);
    const int fd = standard ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                            : open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw cannot(std::strerror(errno));
    std::string all;
    try {
        struct stat st {};
        if (fstat(fd, &st) != 0) throw cannot(std::strerror(errno));
        if (S_ISDIR(st.st_mode)) throw Failure(name + " is a folder");
        if (!S_ISREG(st.st_mode) && !standard) throw Failure(name + " is not a regular file");
        if (static_cast<std::uintmax_t>(st.st_size) > maxListFile)
            throw Failure(name + " is larger than " + std::to_string(maxListFile >> 20) + " MiB");
        // A stream's length is known only at its end: one byte past the limit tells.
        all.resize(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : maxListFile + 1);
        std::size_t have = 0;
        while (have < all.size()) {
            const ssize_t n = read(fd, all.data() + have, all.size() - have);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw cannot(std::strerror(errno));
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
        }
        all.resize(have);
        // A byte-order mark, as some editors begin UTF-8 text with, is no text.
        if (all.starts_with("\xEF\xBB\xBF")) all.erase(0, 3);
        if (have > maxListFile)
            throw Failure(name + " is larger than " + std::to_string(maxListFile >> 20) + " MiB");
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    return all;
}

// Calls line(number, text) for every line of the text, numbered from 1.
template <class Line>
void eachLine(std::string_view all, Line line) {
    std::size_t number = 0;
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = std::min(all.find('\n', at), all.size());
        line(++number, all.substr(at, end - at));
        at = end + 1;
    }
}

std::string_view uncommented(std::string_view line) { return line.substr(0, line.find('#')); }

}  // namespace

Action parseSetting(std::string_view text, const standin::ClassInfo& info) {
    const std::string origin = "--set " + drive::quoted(text);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) fail(origin, "expected NAME=VALUE");
    Action a = parseAction(std::string(text.substr(0, eq)) + " " + std::string(text.substr(eq + 1)),
                           origin);
    if (a.kind != Action::Kind::Message || a.args.size() != 1) fail(origin, "expected NAME=VALUE");
    const auto rows = class_rows::rowsOf(info.name);
    if (rows.empty()) return a;  // a class without rows: its messages are its names
    std::string names;
    for (const class_rows::Row& c : rows) {
        if (a.name == c.symbol || a.name == c.message) {
            a.name = c.message;
            return a;
        }
        names += std::string(names.empty() ? "" : ", ") + c.symbol;
    }
    fail(origin,
         info.name + " has no setting " + drive::quoted(a.name) + " (its settings: " + names + ")");
}

std::size_t utf8Length(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    const std::size_t n = c < 0x80                ? 1
                          : c >= 0xC2 && c < 0xE0 ? 2
                          : c >= 0xE0 && c < 0xF0 ? 3
                          : c >= 0xF0 && c < 0xF5 ? 4
                                                  : 0;
    if (n == 0 || at + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 0;
    const auto second = n > 1 ? static_cast<unsigned char>(text[at + 1]) : 0;
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second >= 0xA0) ||
        (c == 0xF0 && second < 0x90) || (c == 0xF4 && second >= 0x90))
        return 0;  // overlong, a surrogate, or beyond U+10FFFF
    return n;
}

std::string printable(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    auto hex = [&](unsigned char u) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
        out += escaped;
    };
    eachCharacter(
        line,
        [&](std::string_view c) {
            const auto u = static_cast<unsigned char>(c[0]);
            if (u < 0x20 || u == 0x7f)
                hex(u);
            else
                out += c;
        },
        hex);
    return out;
}

void readScore(const std::filesystem::path& file, std::vector<Action>& list,
               std::optional<std::uint64_t> memoryLimit) {
    // The process, the text and the actions are measured as they grow: every
    // few thousand lines, and before the list doubles.
    auto check = [&](std::uint64_t more, std::size_t line) {
        if (memoryLimit && residentBytes() + more > *memoryLimit)
            throw Failure(file.string() + ": its actions need more memory than the limit of " +
                          sizeText(static_cast<double>(*memoryLimit)) + " allows (read to line " +
                          std::to_string(line) + ")");
    };
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    check(ec ? 0 : size, 0);
    const std::string all = contents(file);
    eachLine(all, [&](std::size_t number, std::string_view text) {
        if (number % 4096 == 0) check(0, number);
        const auto line = uncommented(text);
        if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
        if (list.size() == list.capacity())
            check(2 * std::max<std::size_t>(list.capacity(), 1) * sizeof(Action), number);
        list.push_back(parseTimed(line, file.string() + ":" + std::to_string(number)));
    });
}

std::vector<long> readBlocks(const std::filesystem::path& file) {
    std::string all;
    eachLine(contents(file), [&](std::size_t, std::string_view line) {
        all.append(uncommented(line)).append("\n");
    });
    return parseBlocks(all, file.string());
}

void check(const Action& a, const standin::ClassInfo& info) {
    std::string name = a.name;
    std::size_t given = a.args.size();
    if (a.kind == Action::Kind::Rebuild) return;
    if (a.kind == Action::Kind::Number) {
        if (a.inlet >= info.inlets)
            fail(a.origin, info.name + " has no inlet " + std::to_string(a.inlet) +
                               " (inlets 0 to " + std::to_string(info.inlets - 1) + ")");
        name = info.inletMessages[a.inlet];
    }
    const auto m = std::find_if(info.methods.begin(), info.methods.end(),
                                [&](const standin::MethodInfo& m) { return m.name == name; });
    if (m == info.methods.end())
        fail(a.origin, a.kind == Action::Kind::Number
                           ? info.name + " takes no number in inlet " + std::to_string(a.inlet)
                           : info.name + " does not understand " + drive::quoted(name) +
                                 " (plusfx info lists its messages)");
    if (m->hostOnly()) fail(a.origin, drive::quoted(name) + " is sent by the host only");
    if (m->codes.size() != given)
        fail(a.origin, drive::quoted(name) + " takes " +
                           (m->codes.empty() ? std::string("no numbers")
                                             : std::to_string(m->codes.size()) + " number" +
                                                   (m->codes.size() == 1 ? "" : "s")) +
                           ", not " + std::to_string(given));
}

std::string classWord(const std::string& className) {
    std::string w = className;
    if (!w.empty() && w.front() == '+') w.erase(0, 1);
    if (!w.empty() && w.back() == '~') w.pop_back();
    return w.empty() ? "out" : w;
}

}  // namespace plusfx::command
