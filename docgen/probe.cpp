#include "probe.h"

#include "drive.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace plusfx::docgen {
namespace {

using drive::Signal;

constexpr double probeRate = 44100;  // also the rate +tapewarp~ returns to at "clear"
constexpr long probeBlock = 64;
constexpr long probeLength = 44100;

// One step before a render: a message with one number, or a DSP build.
struct Step {
    std::string name;  // empty: the DSP build
    double value = 0;
};
const Step build{};
const std::vector<long> probeBlocks{probeBlock};

// A second of a sine (220 Hz times the inlet's number) and noise per signal
// inlet: long enough for every parameter to change the output, through the
// longest default delay too.
std::vector<Signal> probeInput(int inlets) {
    std::vector<Signal> in(inlets, Signal(probeLength));
    std::uint32_t seed = 12345;
    for (int k = 0; k < inlets; ++k)
        for (long n = 0; n < probeLength; ++n) {
            seed = seed * 1664525u + 1013904223u;
            const double noise = double(seed >> 8) / double(1u << 24) - 0.5;
            in[k][n] =
                0.5 * std::sin(2 * M_PI * 220 * (k + 1) * double(n) / probeRate) + 0.25 * noise;
        }
    return in;
}

// A fresh instance, the steps, a DSP build if the steps had none, then the
// probe input through it; the console lines are left for the caller.
std::vector<Signal> render(const std::string& className, const std::vector<Step>& steps) {
    std::string error;
    auto x = standin::Instance::create(className, &error);
    if (!x) throw Mismatch(className + ": " + error);
    bool built = false;
    for (const auto& s : steps) {
        if (s.name.empty()) {
            x->dsp(standin::Chain::Bits64, probeRate, probeBlock);
            built = true;
        } else {
            x->message(s.name, s.value);
        }
    }
    if (!built) x->dsp(standin::Chain::Bits64, probeRate, probeBlock);
    return drive::run(*x, probeInput(x->signalInlets()), drive::Cycle(probeBlocks));
}

struct Console {
    std::vector<std::string> errors, posts;
};
Console takeConsole() {
    Console c;
    for (auto& line : standin::takeConsole())
        (line.error ? c.errors : c.posts).push_back(line.text);
    return c;
}

// One message on a fresh instance after its DSP build, and what it posted.
Console send(const std::string& className, const std::string& name, double value) {
    standin::takeConsole();
    render(className, {build, {name, value}});
    return takeConsole();
}

void addOnce(std::vector<std::string>& list, const std::vector<std::string>& lines) {
    for (const auto& l : lines)
        if (std::find(list.begin(), list.end(), l) == list.end()) list.push_back(l);
}

// A value inside the range, away from the default and the bounds: the first
// such example, else the middle of the range.
double probeValue(const MessageText& m) {
    if (const auto values = numbers(m.examples))
        for (double v : *values)
            if (v > *m.low && v < *m.high && (!m.defaultValue || v != *m.defaultValue)) return v;
    return (*m.low + *m.high) / 2;
}

// The bounds are accepted without an error; just beyond them the class posts
// one sentence or none, and ignores or clamps the value as its row says.
void probeRange(const std::string& c, const MessageText& m, MessageFacts& f) {
    const std::string what = c + " " + m.name;
    for (double bound : {*m.low, *m.high}) {
        const auto at = send(c, m.name, bound);
        if (!at.errors.empty())
            throw Mismatch(what + " " + number(bound) + " is refused (" + at.errors[0] +
                           "), but its row gives the range " + rangeText(m));
        addOnce(f.posts, at.posts);
    }
    const double v0 = probeValue(m);
    const auto ref = render(c, {build, {m.name, v0}});
    for (double bound : {*m.low, *m.high}) {
        // Just beyond the bound for the sentence; a whole span beyond for what
        // the class does with the value, which the output then shows.
        const double outward = bound == *m.low ? -1 : 1;
        const double beyond = std::nextafter(bound, outward * INFINITY);
        const double far = bound + outward * (*m.high - *m.low);
        const auto near = send(c, m.name, beyond), away = send(c, m.name, far);
        if (near.errors.size() > 1 || away.errors.size() > 1)
            throw Mismatch(what + " posts more than one error for a value out of range");
        if (near.errors.empty() != away.errors.empty())
            throw Mismatch(what + " takes " + number(near.errors.empty() ? beyond : far) +
                           " without a report, outside the range of its row " + rangeText(m));
        addOnce(f.sentences, near.errors);
        addOnce(f.sentences, away.errors);
        addOnce(f.posts, near.posts);
        addOnce(f.posts, away.posts);
        const auto atBound = render(c, {build, {m.name, v0}, {m.name, bound}});
        const auto past = render(c, {build, {m.name, v0}, {m.name, far}});
        const bool likeBound = past == atBound, likeBefore = past == ref;
        if (!likeBound && !likeBefore)
            throw Mismatch(what + " takes " + number(far) + ", outside the range of its row " +
                           rangeText(m));
        if (likeBound != likeBefore) {  // otherwise the output cannot tell
            const Beyond seen = likeBound ? Beyond::Clamped : Beyond::Ignored;
            if (seen != *m.beyond)
                throw Mismatch(what + " " + (seen == Beyond::Clamped ? "clamps " : "ignores ") +
                               number(far) + ", but its row says it " +
                               (*m.beyond == Beyond::Clamped ? "clamps" : "ignores") +
                               " such a value");
        }
    }
    standin::takeConsole();
}

void probeDefault(const std::string& c, const MessageText& m, const std::vector<Signal>& plain) {
    if (m.defaultValue && render(c, {build, {m.name, *m.defaultValue}}) != plain)
        throw Mismatch(c + " " + m.name + ": the default " + m.defaultText + " of its row" +
                       " is not the class's");
}

// +1: a DSP build returns the parameter to its default; -1: it keeps it; 0: cannot tell.
int probeReset(const std::string& c, const MessageText& m, const std::vector<Signal>& plain) {
    const double v0 = probeValue(m);
    if (render(c, {build, {m.name, v0}}) == plain) return 0;
    return render(c, {{m.name, v0}, build}) == plain ? 1 : -1;
}

void probeFloat(const std::string& c, const MessageText& m, const Facts& facts, MessageFacts& f,
                const std::vector<Signal>& plain) {
    if (m.inert) {
        standin::takeConsole();
        const bool same = render(c, {build, {"float", 0.5}}) == plain;
        if (!same || !takeConsole().errors.empty())
            throw Mismatch(c +
                           ": a number into the signal inlet changes something, but the "
                           "description says it changes nothing");
        return;
    }
    const MessageFacts* like = facts.message(m.like);
    if (!like || !like->text.isParameter())
        throw Mismatch(c + ": float is described like '" + m.like +
                       "', which is no parameter of the class");
    const double v0 = probeValue(like->text);
    if (render(c, {build, {"float", v0}}) != render(c, {build, {m.like, v0}}))
        throw Mismatch(c + ": float does not act as " + m.like);
    const double beyond = std::nextafter(*like->text.high, INFINITY);
    if (send(c, "float", beyond).errors != send(c, m.like, beyond).errors)
        throw Mismatch(c + ": float does not report as " + m.like + " does");
    f.sentences = like->sentences;
}

// Whether the class drops a number's fraction: a whole number and the same
// number and a half give the same output, and the next whole number another.
bool probeWhole(const std::string& c, const MessageText& m) {
    double k = std::floor(probeValue(m));
    if (k + 1 > *m.high) k -= 1;
    if (k < *m.low) return false;
    const auto at = render(c, {build, {m.name, k}});
    return render(c, {build, {m.name, k + 0.5}}) == at && render(c, {build, {m.name, k + 1}}) != at;
}

// The help patches' example values lie in their ranges.
void checkExamples(const std::string& c, const MessageText& m) {
    const auto values = numbers(m.examples);
    if (!values) throw Mismatch(c + " " + m.name + ": an example value is no number");
    for (double v : *values)
        if (v < *m.low || v > *m.high)
            throw Mismatch(c + " " + m.name + ": the example " + number(v) + " lies outside " +
                           rangeText(m));
}

void checkStart(const Description& d, const Facts& facts) {
    if (facts.resetsAtDsp && d.start.empty())
        throw Mismatch(d.className +
                       " resets at every DSP start: its description needs the settings a help "
                       "patch sends after the start (start:)");
    for (const auto& msg : splitMessages(d.start)) {
        const MessageFacts* f = msg.empty() ? nullptr : facts.message(msg[0]);
        const auto value = msg.size() == 2 ? numbers({msg[1]}) : std::nullopt;
        if (!f || !f->text.isParameter() || !value || (*value)[0] < *f->text.low ||
            (*value)[0] > *f->text.high)
            throw Mismatch(d.className + ": the start message '" + d.start +
                           "' is not a parameter with a value in range");
    }
}

// The messages the class registers, each with its description; none may be
// left undescribed, and the description names none that the class lacks.
std::vector<MessageFacts> matchMessages(const Description& d, const standin::ClassInfo& info) {
    const std::string& c = d.className;
    std::vector<MessageFacts> messages;
    for (const auto& method : info.methods) {
        if (method.hostOnly()) continue;
        const MessageText* text = d.message(method.name);
        if (!text)
            throw Mismatch(c + " registers '" + method.name + "', which its description lacks");
        MessageFacts f;
        f.text = *text;
        f.name = method.name;
        const auto at =
            std::find(info.inletMessages.begin(), info.inletMessages.end(), method.name);
        if (method.name != "float" && at != info.inletMessages.end())
            f.inlet = int(at - info.inletMessages.begin());
        const bool takesNumber = method.codes == std::vector<short>{A_FLOAT};
        if (text->isParameter() != takesNumber && method.name != "float")
            throw Mismatch(c + " " + method.name +
                           (takesNumber ? " takes a number, but is described without a range"
                                        : " takes no number, but is described with a range"));
        messages.push_back(std::move(f));
    }
    for (const auto& m : d.messages)
        if (std::none_of(messages.begin(), messages.end(),
                         [&](const MessageFacts& f) { return f.name == m.name; }))
            throw Mismatch(c + " does not register '" + m.name + "', which its description names");
    return messages;
}

}  // namespace

const MessageFacts* Facts::message(const std::string& name) const {
    for (const auto& m : messages)
        if (m.name == name) return &m;
    return nullptr;
}

std::vector<std::vector<std::string>> splitMessages(const std::string& text) {
    std::vector<std::vector<std::string>> out;
    std::size_t from = 0;
    while (from <= text.size() && !text.empty()) {
        const auto comma = std::min(text.find(',', from), text.size());
        out.push_back(words(text.substr(from, comma - from)));
        from = comma + 1;
    }
    return out;
}

Facts examine(const Description& d) {
    const std::string& c = d.className;
    std::string error;
    auto info = standin::describe(c, &error);
    if (!info) throw Mismatch(c + ": " + error);
    standin::takeConsole();
    Facts facts;
    facts.info = *info;
    facts.messages = matchMessages(d, *info);

    const auto plain = render(c, {});
    int resets = 0, keeps = 0;
    for (auto& f : facts.messages) {
        if (!f.text.isParameter()) continue;
        probeRange(c, f.text, f);
        checkExamples(c, f.text);
        probeDefault(c, f.text, plain);
        f.whole = probeWhole(c, f.text);
        const int r = probeReset(c, f.text, plain);
        resets += r > 0;
        keeps += r < 0;
    }
    if (resets && keeps)
        throw Mismatch(c + ": a DSP build resets some parameters and keeps others");
    facts.resetsAtDsp = resets > 0;
    for (auto& f : facts.messages)
        if (f.name == "float") probeFloat(c, f.text, facts, f, plain);
    checkStart(d, facts);
    standin::takeConsole();
    return facts;
}

}  // namespace plusfx::docgen
