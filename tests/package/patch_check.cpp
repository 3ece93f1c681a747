#include "patch_check.h"

#include "patcher_view.h"
#include "standin.h"

#include <charconv>
#include <cstdlib>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace package_test {
namespace {

using nlohmann::json;

// The host's objects the help patches use, with their inlet and outlet counts
// (selector~ and t take theirs from their arguments).
const std::map<std::string, std::pair<int, int>> hostObjects = {
    {"cycle~", {2, 1}},   {"noise~", {1, 1}},   {"adc~", {1, 2}},       {"*~", {2, 1}},
    {"loadbang", {1, 1}}, {"t", {1, 2}},        {"delay", {2, 1}},      {"metro", {2, 1}},
    {"line~", {2, 2}},    {"loadmess", {1, 1}}, {"dspstate~", {1, 4}},  {"sel", {2, 2}},
    {"deferlow", {1, 1}}, {"s", {1, 0}},        {"r", {0, 1}},          {"selector~", {2, 1}},
    {"p", {0, 0}},        {"mc.pack~", {0, 1}}, {"mc.unpack~", {1, 0}}, {"thispatcher", {1, 2}},
    {"sfplay~", {2, 2}}};

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::optional<double> number(const std::string& w) {
    double v = 0;
    const auto r = std::from_chars(w.data(), w.data() + w.size(), v);
    if (r.ec != std::errc() || r.ptr != w.data() + w.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

struct Box {
    json j;
    std::string maxclass, text;
    int inlets = 0, outlets = 0;
    std::optional<plusfx::standin::ClassInfo> plusfx;  // when the box is a plusfx object
};

struct Line {
    std::string from, to;
    int outlet = 0, inlet = 0;
};

class Checker {
public:
    std::vector<std::string> problems;

    void run(const json& patch) {
        if (!patch.contains("patcher") || !patch["patcher"].is_object())
            return fail("no patcher object");
        runPatcher(patch["patcher"]);
    }

private:
    std::map<std::string, Box> boxes_;
    std::set<std::string> varnames_;
    std::vector<Line> lines_;

    // A patcher and, each on its own (ids are a patcher's own), the
    // subpatchers its boxes hold: the tabs of a help patch.
    void runPatcher(const json& p) {
        if (!p.contains("boxes") || !p["boxes"].is_array()) return fail("the patcher has no boxes");
        for (const auto& b : p["boxes"]) readBox(b);
        if (p.contains("lines") && p["lines"].is_array())
            for (const auto& l : p["lines"]) readLine(l);
        for (const auto& l : lines_) checkMessage(l);
        for (const auto& b : p["boxes"])
            if (b.is_object() && b.contains("box") && b["box"].contains("patcher") &&
                b["box"]["patcher"].is_object()) {
                Checker inner;
                inner.runPatcher(b["box"]["patcher"]);
                problems.insert(problems.end(), inner.problems.begin(), inner.problems.end());
            }
    }

    void fail(const std::string& why) { problems.push_back(why); }

    void readBox(const json& entry) {
        if (!entry.is_object() || !entry.contains("box") || !entry["box"].is_object())
            return fail("an entry of boxes holds no box");
        const json& b = entry["box"];
        if (!b.contains("id") || !b["id"].is_string()) return fail("a box has no id");
        const std::string id = b["id"];
        Box box;
        box.j = b;
        if (!b.contains("maxclass") || !b["maxclass"].is_string())
            return fail(id + " has no maxclass");
        if (!b.contains("numinlets") || !b["numinlets"].is_number_integer() ||
            !b.contains("numoutlets") || !b["numoutlets"].is_number_integer())
            return fail(id + " does not give its inlet and outlet counts");
        if (!b.contains("patching_rect") || !b["patching_rect"].is_array() ||
            b["patching_rect"].size() != 4)
            fail(id + " has no patching_rect");
        box.maxclass = b["maxclass"];
        box.inlets = b["numinlets"];
        box.outlets = b["numoutlets"];
        if (b.contains("text") && b["text"].is_string()) box.text = b["text"];
        if (box.maxclass == "newobj") checkObject(id, box);
        if ((box.maxclass == "flonum" || box.maxclass == "number") &&
            (!b.contains("minimum") || !b.contains("maximum")))
            fail(id + ": a number box without its range");
        if (!boxes_.emplace(id, box).second) fail("two boxes have the id " + id);
        // Max renames a second box of a scripting name, which thispatcher's
        // "script send" then misses.
        if (b.contains("varname") && !varnames_.insert(b.value("varname", "")).second)
            fail("two boxes have the scripting name " + b.value("varname", ""));
    }

    void checkObject(const std::string& id, Box& box) {
        const auto w = words(box.text);
        if (w.empty()) return fail(id + ": an object box without text");
        std::string error;
        // mc.+NAME~: the package's init file makes it one +NAME~ per channel,
        // with the class's own inlets and outlets.
        const std::string name = w[0].rfind("mc.+", 0) == 0 ? w[0].substr(3) : w[0];
        if (name.front() == '+' && plusfx::standin::loadClass(name, PLUSFX_BUNDLE_DIR, &error)) {
            box.plusfx = plusfx::standin::describe(name, &error);
            plusfx::standin::takeConsole();
            if (!box.plusfx) return fail(id + ": " + error);
            if (box.inlets != box.plusfx->inlets || box.outlets != box.plusfx->signalOutlets)
                fail(id + ": " + w[0] + " is given the wrong inlet or outlet count");
            return;
        }
        const auto known = hostObjects.find(w[0]);
        if (known == hostObjects.end()) return fail(id + ": '" + w[0] + "' names no class");
        if (w[0] == "t") {
            if (box.outlets != int(w.size()) - 1)
                fail(id + ": the trigger's outlets do not match its text");
        } else if (w[0] == "mc.pack~" || w[0] == "mc.unpack~") {
            const int channels = w.size() == 2 ? std::atoi(w[1].c_str()) : 0;
            if (channels < 1 || (w[0] == "mc.pack~" ? box.inlets : box.outlets) != channels)
                fail(id + ": " + w[0] + " is given the wrong inlet or outlet count");
        } else if (w[0] == "selector~") {
            if (w.size() < 2 || box.inlets != std::atoi(w[1].c_str()) + 1 || box.outlets != 1)
                fail(id + ": selector~ is given the wrong inlet or outlet count");
        } else if (box.inlets != known->second.first || box.outlets != known->second.second) {
            fail(id + ": " + w[0] + " is given the wrong inlet or outlet count");
        }
    }

    void readLine(const json& entry) {
        if (!entry.is_object() || !entry.contains("patchline"))
            return fail("an entry of lines holds no patchline");
        const json& l = entry["patchline"];
        auto end = [&](const char* key, std::string& id, int& port) {
            if (!l.contains(key) || !l[key].is_array() || l[key].size() != 2 ||
                !l[key][0].is_string() || !l[key][1].is_number_integer())
                return false;
            id = l[key][0];
            port = l[key][1];
            return true;
        };
        Line line;
        if (!end("source", line.from, line.outlet) || !end("destination", line.to, line.inlet))
            return fail("a patchline without source and destination");
        const auto from = boxes_.find(line.from), to = boxes_.find(line.to);
        if (from == boxes_.end() || to == boxes_.end())
            return fail("a patchline from " + line.from + " to " + line.to +
                        " names a box that does not exist");
        if (line.outlet < 0 || line.outlet >= from->second.outlets)
            fail("a patchline leaves " + line.from + " at outlet " + std::to_string(line.outlet) +
                 ", which it lacks");
        if (line.inlet < 0 || line.inlet >= to->second.inlets)
            fail("a patchline enters " + line.to + " at inlet " + std::to_string(line.inlet) +
                 ", which it lacks");
        lines_.push_back(line);
    }

    // Sends what reaches a plusfx object to an instance of its class: a named
    // message must be registered, and every value must pass without an error.
    void send(const Box& target, int inlet, const std::vector<std::string>& message,
              const std::string& where) {
        std::string error;
        auto x = plusfx::standin::Instance::create(target.plusfx->name, &error);
        if (!x) return fail(where + ": " + error);
        plusfx::standin::takeConsole();
        if (inlet < 0 || inlet >= x->inlets()) return;  // reported with the patchline
        std::string name;
        std::vector<double> args;
        std::size_t first = 0;
        // "setvalue N ..." gives the rest to the instance of channel N alone.
        if (message.size() > 2 && message[0] == "setvalue" &&
            target.j.value("text", "").rfind("mc.", 0) == 0) {
            const auto channel = number(message[1]);
            if (!channel || *channel < 1 || *channel != std::floor(*channel))
                return fail(where + ": setvalue names no channel");
            return send(target, inlet, {message.begin() + 2, message.end()}, where);
        }
        if (!message.empty() && number(message[0])) {
            name = x->inletMessage(inlet);
        } else {
            if (message.empty()) return fail(where + ": an empty message");
            if (inlet != 0)
                return fail(where + ": a named message into inlet " + std::to_string(inlet));
            name = message[0];
            first = 1;
        }
        for (std::size_t k = first; k < message.size(); ++k) {
            const auto v = number(message[k]);
            if (!v) return fail(where + ": '" + message[k] + "' is no number");
            args.push_back(*v);
        }
        const bool taken =
            first == 0 && args.size() == 1 ? x->number(inlet, args[0]) : x->message(name, args);
        std::string said;
        for (const auto& line : plusfx::standin::takeConsole())
            if (line.error) said += " " + line.text;
        if (!taken || !said.empty())
            fail(where + ": " + target.plusfx->name + " does not take '" + name +
                 "' with these values:" + said);
    }

    // A box that holds a number and sends it: a float or int box, a toggle,
    // or a menu (the index of its entry).
    static bool holdsNumber(const Box& b) {
        return b.maxclass == "flonum" || b.maxclass == "number" || b.maxclass == "toggle" ||
               b.maxclass == "umenu";
    }

    // What a number box may send: its bounds (a toggle's 0 and 1, every
    // index of a menu), and the numbers that message boxes and loadmess
    // objects wired into it give it.
    std::vector<std::string> numberBoxValues(const std::string& id) {
        const Box& box = boxes_.at(id);
        std::vector<std::string> values;
        if (box.maxclass == "toggle") values = {"0", "1"};
        for (std::size_t k = 0; k < plusfx::patcher_view::menuItems(box.j).size(); ++k)
            values.push_back(std::to_string(k));
        for (const char* bound : {"minimum", "maximum"})
            if (box.j.contains(bound) && box.j[bound].is_number())
                values.push_back(box.j[bound].dump());
        for (const auto& in : lines_) {
            if (in.to != id) continue;
            const Box& from = boxes_.at(in.from);
            auto w = words(from.text);
            if (from.maxclass == "newobj" && w.size() == 2 && w[0] == "loadmess")
                w.erase(w.begin());
            else if (from.maxclass != "message")
                continue;
            if (w.size() == 1 && number(w[0])) values.push_back(w[0]);
        }
        return values;
    }

    void checkMessage(const Line& l) {
        const Box& from = boxes_.at(l.from);
        const Box& to = boxes_.at(l.to);
        if (!to.plusfx) return;
        const std::string where =
            l.from + " into " + to.plusfx->name + " inlet " + std::to_string(l.inlet);
        if (holdsNumber(from)) {
            for (const auto& v : numberBoxValues(l.from)) send(to, l.inlet, {v}, where);
            return;
        }
        if (from.maxclass != "message") return;
        std::string part;
        std::istringstream parts(from.text);
        while (std::getline(parts, part, ',')) {
            auto w = words(part);
            // "name $1": the values are those of the number boxes feeding it.
            if (w.size() == 2 && w[1] == "$1") {
                for (const auto& in : lines_)
                    if (in.to == l.from && holdsNumber(boxes_.at(in.from)))
                        for (const auto& v : numberBoxValues(in.from))
                            send(to, l.inlet, {w[0], v}, where);
                continue;
            }
            send(to, l.inlet, w, where);
        }
    }
};

}  // namespace

std::vector<std::string> checkPatch(const nlohmann::json& patch) {
    Checker c;
    c.run(patch);
    return c.problems;
}

}  // namespace package_test
