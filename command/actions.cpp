#include "actions.h"

#include "plugins.h"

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

// A score or block file's lines. Only a regular file of at most
// kMaxListFile bytes is read (a device such as /dev/zero would never end).
std::vector<std::string> lines(const std::filesystem::path& file) {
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
    std::vector<std::string> list;
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = std::min(all.find('\n', at), all.size());
        list.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return list;
}

std::string_view uncommented(std::string_view line) { return line.substr(0, line.find('#')); }

}  // namespace

std::string quoted(std::string_view text) {
    std::string q(1, '\'');
    for (const char c : text) {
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
    if (eq == std::string_view::npos)
        fail("--number", inQuotes(text) + " is not INLET=VALUE");
    return parseAction("inlet " + std::string(text.substr(0, eq)) + " " +
                           std::string(text.substr(eq + 1)),
                       "--number");
}

Action parseSetting(std::string_view text) {
    const std::string origin = "--set " + inQuotes(text);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) fail(origin, "expected NAME=VALUE");
    Action a;
    a.origin = origin;
    a.name = text.substr(0, eq);
    a.args = {number(text.substr(eq + 1), origin)};
    a.bySetting = true;
    return a;
}

void resolveSetting(Action& a, const standin::ClassInfo& info) {
    if (!a.bySetting) return;
    const plusfx_lv2::Plugin* plugin = plusfx_lv2::pluginOf(info.name);
    std::string names;
    for (const auto& c : plugin ? plugin->controls : std::span<const plusfx_lv2::Control>{}) {
        if (a.name == c.symbol || a.name == c.message) {
            a.name = c.message;
            a.bySetting = false;
            return;
        }
        names += std::string(names.empty() ? "" : ", ") + c.symbol;
    }
    if (!plugin) {  // a class without a plugin row: its messages are its names
        a.bySetting = false;
        return;
    }
    fail(a.origin, info.name + " has no setting " + inQuotes(a.name) + " (its settings: " + names + ")");
}

std::vector<Action> readScore(const std::filesystem::path& file) {
    std::vector<Action> list;
    const auto text = lines(file);
    for (std::size_t k = 0; k < text.size(); ++k) {
        const auto line = uncommented(text[k]);
        if (words(line).empty()) continue;
        list.push_back(parseTimed(line, file.string() + ":" + std::to_string(k + 1)));
    }
    return list;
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
    for (const auto& line : lines(file)) all += std::string(uncommented(line)) + "\n";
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
