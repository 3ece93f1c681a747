// The multichannel objects: Max's mc.wrapper~ runs one instance of a class
// per channel of the signal it gets, and the package's init/ file names
// mc.+NAME~ as that wrapper around +NAME~. Their reference pages are the
// classes' own under the mc. name, with what the wrapper adds; the help
// patch tab plays mc.+NAME~ on a chord of four sines gathered into one
// multichannel signal, through a level control the user starts.
#include "devices.h"
#include "documents.h"
#include "patch_builder.h"
#include "patcher_view.h"

#include "class_rows.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace plusfx::docgen {
namespace {

namespace pv = plusfx::patcher_view;
using Json = nlohmann::ordered_json;

constexpr int channels = 4;
constexpr double fontSize = 12, boxHeight = 22, margin = 20;
// The chord each signal inlet gets, one sine per channel.
constexpr double chord[] = {220, 277, 330, 415};

std::string mcName(const std::string& name) { return "mc." + name; }

// Replaces the first `from` after `at` in `page`; a page without it stops
// the build, so a change of the class's page cannot leave this one behind.
void replaceFirst(std::string& page, const std::string& from, const std::string& to) {
    const auto at = page.find(from);
    if (at == std::string::npos)
        throw std::runtime_error("the reference page has no '" + from + "'");
    page.replace(at, from.size(), to);
}

// The parameter the tab sets, with two of its examples: the first the class
// names itself (a message a person would type), else the first of all.
const MessageFacts& example(const Facts& f) {
    const MessageFacts* any = nullptr;
    for (const auto& m : f.messages) {
        if (!m.text.isParameter() || m.text.examples.size() < 2) continue;
        if (m.inlet == 0) return m;
        if (!any) any = &m;
    }
    if (!any) throw std::runtime_error(f.info.name + " has no parameter with two examples");
    return *any;
}

}  // namespace

// Both files are in Max's own text format, which has no comments; the lines
// are those the host's SDK ships for its own audio example.
std::string objectMappings(const std::vector<std::string>& classes) {
    std::string out;
    for (const auto& c : classes) {
        if (!class_rows::classOf(c)) throw std::runtime_error(c + " is no plusfx class");
        out += "max objectfile " + mcName(c) + " mc.wrapper~ " + c + " mc;\n";
    }
    return out;
}

std::string mcHelpConfig(const std::vector<std::string>& classes) {
    std::string out;
    for (const auto& c : classes)
        for (const char* category : {"mcwrap", "mcmess"})
            out += "max classnamehelpcategory " + mcName(c) + " " + category + ";\n";
    return out;
}

std::string mcRefPage(const Description& d, const Facts& f,
                      const std::vector<std::string>& family) {
    const std::string& name = f.info.name;
    std::string page = refPage(d, f, family);
    replaceFirst(page, "<c74object name=\"" + name + "\"",
                 "<c74object name=\"" + mcName(name) + "\"");
    replaceFirst(page, "<digest>", "<digest>Multichannel " + name + ": ");
    replaceFirst(page, "<description>",
                 "<description>" + mcName(name) + " runs one " + name +
                     " for every channel of the multichannel signal it gets. ");
    replaceFirst(page, "<discussion>",
                 "<discussion>A message or number sent to " + mcName(name) + " reaches the " +
                     name +
                     " of every channel. setvalue, a channel number (from 1) and a message "
                     "send the message to that channel alone; applyvalues and a message "
                     "name followed by one value per channel give each channel its own. ");
    replaceFirst(page, "</seealsolist>",
                 "\t<seealso name=\"" + name +
                     "\" />\n\t\t<seealso name=\"mc.wrapper~\" />\n\t</seealsolist>");
    return page;
}

namespace {

// The tab's layout: sines spread across each mc.pack~, the packs a group
// apart, one group per signal inlet.
constexpr double spread = 90, packWidth = 3 * spread + 7, groupStep = 3 * spread + 110;

// The title and the sentence under it; where the patch goes on below them.
double mcHeading(PatchBuilder& t, const standin::ClassInfo& info, const std::string& mc) {
    double title = 0, about = 0;
    t.comment(mc + " - one " + info.name + " per channel", margin, 10, 660, 18, &title);
    const double y = 10 + title + 8;
    t.comment(mc + " runs one " + info.name +
                  " for every channel of the signal into it: "
                  "here " +
                  std::to_string(channels) +
                  " channels, a chord of sines that "
                  "mc.pack~ gathers into one cord. A message reaches every channel; setvalue, "
                  "a channel number and a message reach that channel alone.",
              margin, y, 660, 0, &about);
    return y + about + 16;
}

// One mc.pack~ of sines per signal inlet, side by side from the left margin.
std::vector<std::string> mcSources(PatchBuilder& t, const standin::ClassInfo& info, double y) {
    std::vector<std::string> packs;
    for (int k = 0; k < info.signalInlets; ++k) {
        const double x = margin + k * groupStep;
        const std::string pack = t.object("mc.pack~ " + std::to_string(channels), x, y + 40,
                                          channels, {"multichannelsignal"}, packWidth);
        for (int c = 0; c < channels; ++c)
            t.connect(
                t.object("cycle~ " + number(chord[c] * (k + 1)), x + c * spread, y, 2, {"signal"}),
                0, pack, c);
        packs.push_back(pack);
    }
    return packs;
}

// The object's outputs unpacked into the level slider and the loudspeaker
// below it; where the slider is.
double mcOutputs(PatchBuilder& t, const standin::ClassInfo& info, const std::string& object,
                 double x0, double objectY) {
    const double unpackY = objectY + 50, gainY = objectY + 100;
    const std::string gain = t.gain(x0, gainY, "mc level", "level", -12);
    for (int o = 0; o < info.signalOutlets; ++o) {
        const std::string unpack =
            t.object("mc.unpack~ " + std::to_string(channels), x0 + o * (packWidth + 30), unpackY,
                     1, std::vector<std::string>(channels, "signal"), packWidth);
        t.connect(object, o, unpack, 0);
        // A mono class's channels alternate left and right; a stereo class's
        // left and right outputs go to their own sides.
        for (int c = 0; c < channels; ++c)
            t.connect(unpack, c, gain, info.signalOutlets == 1 ? c % 2 : o);
    }
    const std::string dac = t.add({{"maxclass", "ezdac~"},
                                   {"numinlets", 2},
                                   {"numoutlets", 0},
                                   {"patching_rect", {x0, gainY + 166, 45.0, 45.0}}});
    t.connect(gain, 0, dac, 0);
    t.connect(gain, 1, dac, 1);
    t.comment("Click the loudspeaker to start or stop audio; the slider sets the level.", x0 + 60,
              gainY + 170, 260);
    return gainY;
}

}  // namespace

Json mcHelpTab(const Description&, const Facts& f) {
    const standin::ClassInfo& info = f.info;
    const std::string mc = mcName(info.name);
    PatchBuilder t{fontSize, boxHeight};
    // The sources side by side, the messages to their right, and the object,
    // its outputs and the loudspeaker below them from the left margin, so
    // that a class of two signal inlets still fits a laptop's screen.
    const double sources = mcHeading(t, info, mc), x0 = margin,
                 messagesX = margin + info.signalInlets * groupStep;
    const std::vector<std::string> packs = mcSources(t, info, sources);
    const MessageFacts& m = example(f);
    const std::string all = m.name + " " + m.text.examples[1],
                      one = "setvalue 2 " + m.name + " " +
                            m.text.examples[m.text.examples.size() > 2 ? 2 : 0];
    const std::string toAll = t.message(all, messagesX, sources + 40),
                      toOne = t.message(one, messagesX + t.width(all) + 12, sources + 40);
    const double objectY = sources + 110;
    const double objectWidth = std::max(t.width(mc), 40.0 * info.inlets);
    const std::string object =
        t.object(mc, x0, objectY, info.inlets,
                 std::vector<std::string>(info.signalOutlets, "multichannelsignal"), objectWidth);
    for (int k = 0; k < int(packs.size()); ++k) t.connect(packs[k], 0, object, k);
    t.connect(toAll, 0, object, 0);
    t.connect(toOne, 0, object, 0);
    const double gainY = mcOutputs(t, info, object, x0, objectY);
    const double messagesEnd = messagesX + t.width(all) + 12 + t.width(one) + margin;
    const double width =
        std::max({700.0, messagesEnd, x0 + 2 * (packWidth + 30) + margin, x0 + 340});
    return t.patcher(width, gainY + 166 + 45 + margin, 15);
}

}  // namespace plusfx::docgen
