#include "documents.h"

#include "class_rows.h"

namespace plusfx::docgen {

std::string ordinal(int inlet) {
    static const char* const names[] = {"first", "second",  "third",  "fourth", "fifth",
                                        "sixth", "seventh", "eighth", "ninth",  "tenth"};
    return inlet >= 0 && inlet < 10 ? names[inlet] : "inlet " + std::to_string(inlet);
}

std::string controlComment(const MessageFacts& m) {
    const MessageText& t = m.text;
    std::string text;
    if (m.inlet > 0)
        text.append("(").append(ordinal(m.inlet)).append(" inlet) ");
    else
        text.append(m.name).append(": ");
    text += t.says;
    if (t.isParameter()) text += "; " + rangeText(t) + ", default " + t.defaultText;
    return text;
}

// What happens to values out of range, from what the probe saw: the
// exceptions one by one, then the rule.
std::vector<std::string> outOfRangeNotes(const Facts& f, Host host) {
    const std::string console = host == Host::Max ? "the Max console" : "the Pd window";
    std::vector<std::string> notes;
    bool anyRule = false;
    for (const auto& m : f.messages) {
        if (!m.text.isParameter()) continue;
        const std::string who =
            m.inlet > 0 ? "A number into the " + ordinal(m.inlet) + " inlet" : m.name;
        const bool clamped = *m.text.beyond == Beyond::Clamped;
        if (m.sentences.empty())
            notes.push_back(who + " outside " + rangeText(m.text) +
                            (clamped ? " counts as the nearer bound" : " is ignored") +
                            ", without a report.");
        else if (clamped)
            notes.push_back(who + " outside " + rangeText(m.text) + " is reported in " + console +
                            " and clamped.");
        else
            anyRule = true;
    }
    if (anyRule)
        notes.push_back(std::string(notes.empty() ? "A" : "Any other") +
                        " value out of range is reported in " + console + " and ignored.");
    return notes;
}

std::vector<const MessageFacts*> helpRows(const Facts& f) {
    std::vector<const MessageFacts*> rows, others;
    for (const auto& m : f.messages) {
        if (m.name == "float" && m.text.inert) continue;
        (m.text.isParameter() || m.name == "float" ? rows : others).push_back(&m);
    }
    rows.insert(rows.end(), others.begin(), others.end());
    return rows;
}

Row helpRow(const MessageFacts& m, const Facts& f) {
    Row r;
    const MessageText& t = m.name == "float" ? f.message(m.text.like)->text : m.text;
    r.byNumber = m.inlet > 0 || m.name == "float";
    if (!t.isParameter()) {
        r.boxes = {m.name};
        return r;
    }
    r.range = &t;
    for (const auto& e : t.examples) r.boxes.push_back(r.byNumber ? e : m.name + " " + e);
    return r;
}

std::vector<std::string> classNotes(const Description& d, const Facts& f, Host host) {
    std::vector<std::string> notes = d.notes;
    for (const auto& n : host == Host::Max ? d.maxNotes : d.pdNotes) notes.push_back(n);
    for (auto& n : outOfRangeNotes(f, host)) notes.push_back(std::move(n));
    for (const auto& m : f.messages)
        if (const std::string points = scalePoints(d.className, m.name); !points.empty()) {
            const std::string setting = settingName(d.className, m.name);
            notes.push_back((setting == m.name ? m.name : setting + " (" + m.name + ")") +
                            " values: " + points + ".");
        }
    if (!f.resetsAtDsp)
        notes.push_back("Parameters stay when the DSP chain is rebuilt.");
    else if (host == Host::Max)
        notes.push_back(
            "Every DSP start, and every rebuild of the DSP chain, returns every parameter to its "
            "default, so values sent before are lost: send them after audio is switched on.");
    else
        notes.push_back(
            "Switching DSP on, and every rebuild of the DSP chain, returns every parameter to its "
            "default: send them once DSP is on.");
    return notes;
}

const class_rows::Row* rowOf(const std::string& className, const std::string& message) {
    for (const class_rows::Row& r : class_rows::rowsOf(className))
        if (message == r.message) return &r;
    return nullptr;
}

std::string settingName(const std::string& className, const std::string& message) {
    const class_rows::Row* r = rowOf(className, message);
    return r ? r->symbol : message;
}

namespace {

// What a search in Max's documentation finds a class by, and the built-in
// objects that do related work, by the class's category.
struct Kin {
    class_rows::Category category;
    const char* tag;
    std::vector<std::string> builtIns;
};

const Kin* kinOf(const std::string& className) {
    using C = class_rows::Category;
    static const std::vector<Kin> list{
        {C::delay, "delay", {"tapin~", "tapout~", "delay~"}},
        {C::compressor, "dynamics", {"omx.comp~", "live.gain~"}},
        {C::waveshaper, "distortion", {"overdrive~", "lookup~"}},
        {C::distortion, "distortion", {"degrade~", "downsamp~"}},
        {C::spatial, "stereo", {"matrix~"}},
    };
    const class_rows::Class* c = class_rows::classOf(className);
    for (const Kin& k : list)
        if (c && k.category == c->about.category) return &k;
    return nullptr;
}

}  // namespace

const char* searchTag(const std::string& className) {
    const Kin* k = kinOf(className);
    return k ? k->tag : nullptr;
}

std::vector<std::string> seeAlso(const std::string& className,
                                 const std::vector<std::string>& family) {
    std::vector<std::string> out;
    for (const auto& other : family)
        if (other != className) out.push_back(other);
    if (const Kin* k = kinOf(className))
        out.insert(out.end(), k->builtIns.begin(), k->builtIns.end());
    return out;
}

Control controlOf(const MessageFacts& m) {
    const MessageText& t = m.text;
    if (!m.whole || !t.isParameter()) return Control::number;
    return *t.low == 0 && *t.high == 1 ? Control::toggle : Control::integer;
}

const char* controlName(Control c) {
    switch (c) {
        case Control::number:
            return "number";
        case Control::integer:
            return "integer";
        case Control::toggle:
            return "toggle";
    }
    return "number";
}

std::string scalePoints(const std::string& className, const std::string& message) {
    const class_rows::Row* r = rowOf(className, message);
    std::string text;
    for (const auto& point : r ? r->named : std::span<const class_rows::Named>{})
        text += (text.empty() ? "" : ", ") + number(point.value) + " " + point.name;
    return text;
}

std::string namesTable(const Description& d, const Facts& f) {
    std::string out =
        "| name | message | what it does | unit | range | default |\n|---|---|---|---|---|---|\n";
    for (const auto& m : f.messages) {
        const MessageText& t = m.text;
        if (!t.isParameter()) continue;
        const std::string how =
            m.inlet > 0 ? "`" + m.name + "`, inlet " + std::to_string(m.inlet) : "`" + m.name + "`";
        out += "| `" + settingName(d.className, m.name) + "` | " + how + " | " + t.says + " | " +
               t.unit + " | " + number(*t.low) + " to " + number(*t.high) + " | " + t.defaultText +
               " |\n";
    }
    for (const auto& m : f.messages)
        if (const std::string points = scalePoints(d.className, m.name); !points.empty())
            out += "\n`" + settingName(d.className, m.name) + "` values: " + points + ".\n";
    return out;
}

std::string summaryTable(const std::string& heading) {
    std::string out = "| " + heading + " | what it does |\n|---|---|\n";
    for (const class_rows::Class& c : class_rows::classes)
        out += std::string("| `") + c.name + "` | " + c.about.summary + " |\n";
    return out;
}

}  // namespace plusfx::docgen
