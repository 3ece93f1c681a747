#include "drive.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace plusfx::drive {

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

[[noreturn]] void fail(const std::string& origin, const std::string& what) {
    throw Failure(origin.empty() ? what : origin + ": " + what);
}

double number(std::string_view text, const std::string& origin) {
    if (auto v = parseNumber(text)) return *v;
    fail(origin, quoted(text) + " is not a number");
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

Action parseRebuild(const std::vector<std::string_view>& w, Action a) {
    a.kind = Action::Kind::Rebuild;
    for (std::size_t k = 1; k < w.size(); ++k) {
        const auto eq = w[k].find('=');
        const auto key = w[k].substr(0, eq);
        const auto value = eq == std::string_view::npos ? std::string_view() : w[k].substr(eq + 1);
        if (key == "chain" && (value == "64" || value == "older"))
            a.chain = value == "64" ? standin::Chain::Bits64 : standin::Chain::Older;
        else if (key == "chain")
            fail(a.origin, "chain must be 64 or older, not " + quoted(value));
        else if (key == "rate") {
            const double r = number(value, a.origin);
            if (!standin::rateAccepted(r)) fail(a.origin, rates::refusal(r).text);
            a.rate = r;
        } else
            fail(a.origin, quoted(w[k]) + ": rebuild takes chain=64|older and rate=HZ");
    }
    return a;
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string q(1, '\'');
    std::string_view shown = text;
    if (text.size() > longestQuote) {
        std::size_t cut = longestQuote;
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
        if (!inlet || *inlet > 1000) fail(a.origin, quoted(w[1]) + " is not an inlet number");
        a.kind = Action::Kind::Number;
        a.inlet = static_cast<int>(*inlet);
        a.args = {number(w[2], a.origin)};
        return a;
    }
    if (w[0] == "rebuild") return parseRebuild(w, std::move(a));
    std::size_t first = 0;
    if (w[0] == "msg") {
        if (w.size() < 2) fail(a.origin, "'msg' needs a message name");
        first = 1;
    }
    const auto name = w[first];
    if (!std::isalpha(static_cast<unsigned char>(name.front())))
        fail(a.origin, quoted(name) + " is not a message name");
    a.name = name;
    for (std::size_t k = first + 1; k < w.size(); ++k) a.args.push_back(number(w[k], a.origin));
    return a;
}

Action parseTimed(std::string_view text, std::string origin) {
    auto w = words(text);
    if (w.empty()) fail(origin, "empty action");
    const auto offset = count(w[0]);
    if (!offset) fail(origin, quoted(w[0]) + " is not a sample offset");
    const auto rest =
        text.substr(static_cast<std::size_t>(w[0].data() + w[0].size() - text.data()));
    Action a = parseAction(rest, std::move(origin));
    a.offset = *offset;
    return a;
}

Action parseNumberOption(std::string_view text) {
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) fail("--number", quoted(text) + " is not INLET=VALUE");
    // Each half on its own, so that a missing one is named as such.
    const auto inlet = text.substr(0, eq), value = text.substr(eq + 1);
    if (inlet.empty() || inlet.find_first_of(" \t") != std::string_view::npos)
        fail("--number", quoted(text) + " has no inlet number before '='");
    if (value.empty() || value.find_first_of(" \t") != std::string_view::npos)
        fail("--number", quoted(text) + " has no value after '='");
    return parseAction("inlet " + std::string(inlet) + " " + std::string(value), "--number");
}

std::vector<long> parseBlocks(std::string_view text, const std::string& origin) {
    std::string spaced(text);
    std::replace(spaced.begin(), spaced.end(), ',', ' ');
    std::vector<long> list;
    for (auto w : words(spaced)) {
        const auto n = count(w);
        if (!n || *n < 1 || *n > maxBlockFrames)
            fail(origin, "block length " + quoted(w) + " must be a whole number from 1 to " +
                             std::to_string(maxBlockFrames));
        list.push_back(static_cast<long>(*n));
    }
    if (list.empty()) fail(origin, "no block lengths given");
    return list;
}

bool deliver(standin::Instance& x, const Action& a, Build& build) {
    switch (a.kind) {
        case Action::Kind::Message:
            x.message(a.name, a.args);
            break;
        case Action::Kind::Number:
            x.number(a.inlet, a.args[0]);
            break;
        case Action::Kind::Rebuild:
            if (a.chain) build.chain = *a.chain;
            if (a.rate) build.rate = *a.rate;
            return x.dsp(build.chain, build.rate, build.maxBlock);
    }
    return true;
}

long Cycle::longest() const { return *std::max_element(lengths_->begin(), lengths_->end()); }

std::vector<Signal> run(standin::Instance& x, const std::vector<Signal>& in, Cycle cycle,
                        const std::function<void(std::int64_t position)>& before) {
    const auto length = static_cast<std::int64_t>(in.empty() ? 0 : in[0].size());
    std::vector<Signal> out(static_cast<std::size_t>(x.signalOutlets()),
                            Signal(static_cast<std::size_t>(length)));
    std::vector<const double*> ip(in.size());
    std::vector<double*> op(out.size());
    for (std::int64_t at = 0; at < length;) {
        const long n = static_cast<long>(std::min<std::int64_t>(cycle.next(), length - at));
        if (before) before(at);
        for (std::size_t k = 0; k < in.size(); ++k) ip[k] = in[k].data() + at;
        for (std::size_t k = 0; k < out.size(); ++k) op[k] = out[k].data() + at;
        x.perform(ip.data(), op.data(), n);
        at += std::max(n, 0L);
    }
    return out;
}

std::vector<Signal> run(standin::Instance& x, Build& build, const std::vector<Signal>& in,
                        Cycle cycle, Timeline& timed, const std::function<void()>& delivered) {
    return run(x, in, cycle, [&](std::int64_t at) {
        while (timed.due(at)) deliver(x, timed.take(), build);
        if (delivered) delivered();
    });
}

}  // namespace plusfx::drive
