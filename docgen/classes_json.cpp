// Every class's face as JSON, for the browser page, which builds its controls
// from it: inlets with their labels and the message a number there sends,
// outlets, whether a DSP build resets the parameters, and per message its
// range, default, unit, what the class does beyond the range (and the
// sentence it posts), and whether it takes whole numbers only; and the kinds
// of picture plusfx plot draws of it. All of it is
// what the class showed when probed, or its description checked against it.
#include "class_rows.h"
#include "documents.h"
#include "plot_kinds.h"

#include <nlohmann/json.hpp>

namespace plusfx::docgen {
namespace {

// How the class's row shows the parameter: its name outside a patch, its
// label, the value a control starts at, its taper and its named values.
void addFace(nlohmann::json& m, const std::string& className, const std::string& message) {
    for (const class_rows::Row& r : class_rows::rowsOf(className)) {
        if (message != r.message) continue;
        nlohmann::json named = nlohmann::json::array();
        for (const class_rows::Named& n : r.named)
            named.push_back({{"value", n.value}, {"name", n.name}});
        m["symbol"] = r.symbol;
        m["label"] = r.label;
        m["initial"] = r.initial;
        m["logarithmic"] = r.logarithmic;
        m["startsBelow"] = r.startsBelow;
        m["named"] = named;
    }
}

nlohmann::json messageJson(const MessageFacts& f, const std::string& className) {
    const MessageText& t = f.text;
    nlohmann::json m{{"name", f.name}, {"says", t.says}, {"inlet", f.inlet}};
    if (t.isParameter()) {
        m["low"] = *t.low;
        m["high"] = *t.high;
        m["unit"] = t.unit;
        m["argument"] = t.arg;
        m["default"] = t.defaultValue ? nlohmann::json(*t.defaultValue) : nlohmann::json();
        m["defaultText"] = t.defaultText;
        m["beyond"] = *t.beyond == Beyond::Clamped ? "clamped" : "ignored";
        m["kind"] = controlName(controlOf(f));
        m["examples"] = t.examples;
        addFace(m, className, f.name);
    }
    if (!t.like.empty()) m["like"] = t.like;
    if (t.inert) m["inert"] = true;
    m["sentences"] = f.sentences;
    m["posts"] = f.posts;
    return m;
}

// The kinds of picture plusfx plot draws of the class, each with its help
// line, the class's own kind first: the page offers the same.
nlohmann::json picturesJson(const standin::ClassInfo& info) {
    const std::string own = command::plot_kinds::ownKind(info.name);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& k : command::plot_kinds::kindTable) {
        if (command::plot_kinds::refusal(k, info.name, info.signalInlets, info.signalOutlets))
            continue;
        const nlohmann::json entry{{"kind", k.name}, {"help", k.help}, {"file", k.file}};
        if (own == k.name)
            list.insert(list.begin(), entry);
        else
            list.push_back(entry);
    }
    return list;
}

nlohmann::json classJson(const ClassDocs& c) {
    const Facts& f = c.facts;
    nlohmann::json inlets = nlohmann::json::array(), messages = nlohmann::json::array();
    for (int k = 0; k < f.info.inlets; ++k)
        inlets.push_back({{"message", f.info.inletMessages[std::size_t(k)]},
                          {"label", f.info.inletLabels[std::size_t(k)]}});
    for (const auto& m : f.messages) messages.push_back(messageJson(m, f.info.name));
    return {{"name", f.info.name},
            {"digest", c.description.digest},
            {"description", c.description.description},
            {"signalInlets", f.info.signalInlets},
            {"signalOutlets", f.info.signalOutlets},
            {"inlets", inlets},
            {"outlets", f.info.outletLabels},
            {"resetsAtDsp", f.resetsAtDsp},
            {"pictures", picturesJson(f.info)},
            {"messages", messages}};
}

}  // namespace

std::string classesJson(const std::vector<ClassDocs>& classes) {
    nlohmann::json all = nlohmann::json::array();
    for (const auto& c : classes) all.push_back(classJson(c));
    return all.dump(1) + "\n";
}

}  // namespace plusfx::docgen
