#include "actions.h"

#include "memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdio>

namespace pfx {

namespace {

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> list;
    std::size_t at = 0;
    while (true) {
        at = text.find_first_not_of(" \t\r\n", at);
        if (at == std::string_view::npos) return list;
        const std::size_t end = std::min(text.find_first_of(" \t\r\n", at), text.size());
        list.push_back(text.substr(at, end - at));
        at = end;
    }
}

std::string inQuotes(std::string_view s) { return quoted(s); }

[[noreturn]] void fail(const std::string& origin, const std::string& what) {
    throw Failure(origin.empty() ? what : origin + ": " + what);
}

double number(std::string_view text, const std::string& origin) {
    if (auto v = parseNumber(text)) return *v;
    fail(origin, inQuotes(text) + " is not a number");
}

// A whole non-negative decimal integer, or nothing.
std::optional<std::int64_t> count(std::string_view text) {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < 0 || text.empty() ||
        text.front() == '-')
        return std::nullopt;
    return v;
}

// A score or block file's text. Only a regular file of at most
// kMaxListFile bytes is read (a device such as /dev/zero would never end).
std::string contents(const std::filesystem::path& file) {
    const auto cannot = [&](const std::string& why) {
        return Failure("cannot read " + file.string() + ": " + why);
    };
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw cannot(std::strerror(errno));
    std::string all;
    try {
        struct stat st {};
        if (fstat(fd, &st) != 0) throw cannot(std::strerror(errno));
        if (S_ISDIR(st.st_mode)) throw Failure(file.string() + " is a folder");
        if (!S_ISREG(st.st_mode)) throw Failure(file.string() + " is not a regular file");
        if (static_cast<std::uintmax_t>(st.st_size) > kMaxListFile)
            throw Failure(file.string() + " is larger than " + std::to_string(kMaxListFile >> 20) + " MiB");
        all.resize(static_cast<std::size_t>(st.st_size));
        std::size_t have = 0;
        while (have < all.size()) {
            const ssize_t n = read(fd, all.data() + have, all.size() - have);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw cannot(std::strerror(errno));
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
        }
        all.resize(have);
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

std::size_t utf8Length(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    const std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 0;
    if (n == 0 || at + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 0;
    const auto second = n > 1 ? static_cast<unsigned char>(text[at + 1]) : 0;
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second >= 0xA0) || (c == 0xF0 && second < 0x90) ||
        (c == 0xF4 && second >= 0x90))
        return 0;  // overlong, a surrogate, or beyond U+10FFFF
    return n;
}

std::string printable(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t at = 0; at < line.size();) {
        const auto u = static_cast<unsigned char>(line[at]);
        const std::size_t n = utf8Length(line, at);
        if (n == 0 || u < 0x20 || u == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
            out += escaped;
            ++at;
        } else {
            out.append(line, at, n);
            at += n;
        }
    }
    return out;
}

std::string quoted(std::string_view text) {
    std::string q(1, '\'');
    std::string_view shown = text;
    if (text.size() > kLongestQuote) {
        std::size_t cut = kLongestQuote;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        shown = text.substr(0, cut);
    }
    for (const char c : shown) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
            q += escaped;
        } else {
            q += c;
        }
    }
    q.push_back('\'');
    if (shown.size() < text.size()) q += " (" + std::to_string(text.size()) + " characters)";
    return q;
}

std::optional<double> parseNumber(std::string_view text) {
    const std::string s(text);
    if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
    // An underflow to a subnormal or zero is still the nearest double; an
    // overflow gave infinity above.
    return v;
}

Action parseAction(std::string_view text, std::string origin) {
    auto w = words(text);
    Action a;
    a.origin = std::move(origin);
    if (w.empty()) fail(a.origin, "empty action");
    if (w[0] == "inlet") {
        if (w.size() != 3) fail(a.origin, "'inlet' takes an inlet number and a value");
        const auto inlet = count(w[1]);
        if (!inlet || *inlet > 1000) fail(a.origin, inQuotes(w[1]) + " is not an inlet number");
        a.kind = Action::Kind::Number;
        a.inlet = static_cast<int>(*inlet);
        a.args = {number(w[2], a.origin)};
        return a;
    }
    if (w[0] == "rebuild") {
        a.kind = Action::Kind::Rebuild;
        for (std::size_t k = 1; k < w.size(); ++k) {
            const auto eq = w[k].find('=');
            const auto key = w[k].substr(0, eq);
            const auto value = eq == std::string_view::npos ? std::string_view() : w[k].substr(eq + 1);
            if (key == "chain" && (value == "64" || value == "older"))
                a.chain = value == "64" ? standin::Chain::Bits64 : standin::Chain::Older;
            else if (key == "chain")
                fail(a.origin, "chain must be 64 or older, not " + inQuotes(value));
            else if (key == "rate") {
                const double r = number(value, a.origin);
                if (!standin::rateAccepted(r))
                    fail(a.origin, "rate must be from " +
                                       std::to_string(static_cast<long>(standin::kLowestRate)) + " to " +
                                       std::to_string(static_cast<long>(standin::kHighestRate)) +
                                       " Hz, not " + inQuotes(value));
                a.rate = r;
            } else
                fail(a.origin, inQuotes(w[k]) + ": rebuild takes chain=64|older and rate=HZ");
        }
        return a;
    }
    std::size_t first = 0;
    if (w[0] == "msg") {
        if (w.size() < 2) fail(a.origin, "'msg' needs a message name");
        first = 1;
    }
    const auto name = w[first];
    if (!std::isalpha(static_cast<unsigned char>(name.front())))
        fail(a.origin, inQuotes(name) + " is not a message name");
    a.name = name;
    for (std::size_t k = first + 1; k < w.size(); ++k) a.args.push_back(number(w[k], a.origin));
    return a;
}

Action parseTimed(std::string_view text, std::string origin) {
    auto w = words(text);
    if (w.empty()) fail(origin, "empty action");
    const auto offset = count(w[0]);
    if (!offset) fail(origin, inQuotes(w[0]) + " is not a sample offset");
    const auto rest = text.substr(static_cast<std::size_t>(w[0].data() + w[0].size() - text.data()));
    Action a = parseAction(rest, std::move(origin));
    a.offset = *offset;
    return a;
}

Action parseNumberOption(std::string_view text) {
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) fail("--number", inQuotes(text) + " is not INLET=VALUE");
    const auto inlet = count(text.substr(0, eq));
    if (!inlet || *inlet > 1000) fail("--number", inQuotes(text.substr(0, eq)) + " is not an inlet number");
    if (eq + 1 == text.size()) fail("--number", inQuotes(text) + " has no value after '='");
    Action a;
    a.kind = Action::Kind::Number;
    a.origin = "--number";
    a.inlet = static_cast<int>(*inlet);
    a.args = {number(text.substr(eq + 1), a.origin)};
    return a;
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
        if (words(line).empty()) return;
        if (list.size() == list.capacity()) check(2 * std::max<std::size_t>(list.capacity(), 1) * sizeof(Action), number);
        list.push_back(parseTimed(line, file.string() + ":" + std::to_string(number)));
    });
}

std::vector<long> parseBlocks(std::string_view text, const std::string& origin) {
    std::string spaced(text);
    std::replace(spaced.begin(), spaced.end(), ',', ' ');
    std::vector<long> list;
    for (auto w : words(spaced)) {
        const auto n = count(w);
        if (!n || *n < 1 || *n > kMaxBlock)
            fail(origin, "block length " + inQuotes(w) + " must be a whole number from 1 to " +
                             std::to_string(kMaxBlock));
        list.push_back(static_cast<long>(*n));
    }
    if (list.empty()) fail(origin, "no block lengths given");
    return list;
}

std::vector<long> readBlocks(const std::filesystem::path& file) {
    std::string all;
    eachLine(contents(file), [&](std::size_t, std::string_view line) { all.append(uncommented(line)).append("\n"); });
    return parseBlocks(all, file.string());
}

void check(const Action& a, const standin::ClassInfo& info) {
    std::string name = a.name;
    std::size_t given = a.args.size();
    if (a.kind == Action::Kind::Rebuild) return;
    if (a.kind == Action::Kind::Number) {
        if (a.inlet >= info.inlets)
            fail(a.origin, info.name + " has no inlet " + std::to_string(a.inlet) + " (inlets 0 to " +
                               std::to_string(info.inlets - 1) + ")");
        name = info.inletMessages[a.inlet];
    }
    const auto m = std::find_if(info.methods.begin(), info.methods.end(),
                                [&](const standin::MethodInfo& m) { return m.name == name; });
    if (m == info.methods.end())
        fail(a.origin, a.kind == Action::Kind::Number
                           ? info.name + " takes no number in inlet " + std::to_string(a.inlet)
                           : info.name + " does not understand " + inQuotes(name) +
                                 " (plusfx info lists its messages)");
    if (m->hostOnly()) fail(a.origin, inQuotes(name) + " is sent by the host only");
    if (m->codes.size() != given)
        fail(a.origin, inQuotes(name) + " takes " +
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

}  // namespace pfx
