// Pd help patches (+NAME~-help.pd): the same controls and notes as the Max
// help, in Pd's patch format, with osc~ and dac~ in place of cycle~ and ezdac~.
#include "documents.h"

#include <sstream>

namespace plusfx::docgen {
namespace {

constexpr int rowHeight = 36, controlsLeft = 300;

// Pd's escapes for text in a patch: commas, semicolons and dollars.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ',' || c == ';')
            out += std::string(" \\") + c;
        else if (c == '$')
            out += "\\$";
        else
            out += c;
    }
    return out;
}

int textWidth(const std::string& text) { return 7 * int(text.size()) + 18; }

class PdPatch {
public:
    int add(const std::string& line) {
        lines_.push_back(line);
        return count_++;
    }
    int text(int x, int y, const std::string& t, int width = 60) {
        return add("#X text " + std::to_string(x) + " " + std::to_string(y) + " " + escaped(t) +
                   ", f " + std::to_string(width));
    }
    int msg(int x, int y, const std::string& t) {
        return add("#X msg " + std::to_string(x) + " " + std::to_string(y) + " " + escaped(t));
    }
    int obj(int x, int y, const std::string& t) {
        return add("#X obj " + std::to_string(x) + " " + std::to_string(y) + " " + t);
    }
    void connect(int from, int outlet, int to, int inlet) {
        connects_.push_back("#X connect " + std::to_string(from) + " " + std::to_string(outlet) +
                            " " + std::to_string(to) + " " + std::to_string(inlet));
    }
    std::string finish(int height) const {
        std::ostringstream out;
        out << "#N canvas 40 40 1200 " << height << " 12;\n";
        for (const auto& l : lines_) out << l << ";\n";
        for (const auto& l : connects_) out << l << ";\n";
        return out.str();
    }

private:
    int count_ = 0;
    std::vector<std::string> lines_, connects_;
};

// Lines of about 100 characters a comment of width 100 takes in Pd.
int textLines(const std::string& t) { return int(t.size()) / 95 + 1; }

constexpr int top = 60;

// A box that feeds the class's object, and the inlet it feeds.
struct Feed {
    int box, inlet;
};

// A row of message boxes per message, with its comment; returns the boxes
// and the row below the last.
std::vector<Feed> addRows(PdPatch& p, const Facts& f, int* y) {
    std::vector<Feed> feeds;
    for (const MessageFacts* row : helpRows(f)) {
        int x = controlsLeft;
        for (const auto& t : helpRow(*row, f).boxes) {
            feeds.push_back({p.msg(x, *y, t), row->inlet});
            x += textWidth(t);
        }
        p.text(x + 10, *y, controlComment(*row));
        *y += rowHeight;
    }
    return feeds;
}

// The sources into the signal inlets, from the description.
std::vector<Feed> addSources(PdPatch& p, const Description& d, const Facts& f) {
    std::vector<Feed> feeds;
    for (int k = 0; k < f.info.signalInlets; ++k) {
        const auto w = words(k < int(d.sources.size()) ? d.sources[k] : "sine 220");
        const std::string source =
            !w.empty() && w[0] == "noise" ? "noise~" : "osc~ " + (w.size() > 1 ? w[1] : "220");
        feeds.push_back({p.obj(20 + 110 * k, top + 40 * k, source), k});
    }
    return feeds;
}

// The output at a tenth of full scale into both channels, and DSP switches.
struct Output {
    std::vector<int> gains;
    int dac = 0;
};
Output addOutput(PdPatch& p, const Facts& f, int y) {
    Output o;
    for (int k = 0; k < f.info.signalOutlets; ++k)
        o.gains.push_back(p.obj(20 + 110 * k, y + 40, "*~ 0.1"));
    o.dac = p.obj(20, y + 80, "dac~");
    p.msg(20, y + 130, "; pd dsp 1");
    p.msg(110, y + 130, "; pd dsp 0");
    p.text(200, y + 132, "DSP on and off", 40);
    return o;
}

void connectOutput(PdPatch& p, const Output& o, int object) {
    const int outlets = int(o.gains.size());
    for (int k = 0; k < outlets; ++k) {
        p.connect(object, k, o.gains[k], 0);
        if (outlets == 1) {
            p.connect(o.gains[k], 0, o.dac, 0);
            p.connect(o.gains[k], 0, o.dac, 1);
        } else {
            p.connect(o.gains[k], 0, o.dac, k < 2 ? k : 1);
        }
    }
}

int addNotes(PdPatch& p, const Description& d, const Facts& f, int y) {
    std::vector<std::string> notes = {d.description};
    for (auto& n : classNotes(d, f, Host::Pd)) notes.push_back(std::move(n));
    for (const auto& n : notes) {
        p.text(20, y, n, 100);
        y += 22 * textLines(n) + 10;
    }
    return y;
}

}  // namespace

std::string pdHelp(const Description& d, const Facts& f) {
    PdPatch p;
    p.text(20, 15, f.info.name + " - " + d.digest, 100);
    int y = top;
    const std::vector<Feed> controls = addRows(p, f, &y);
    const int objectY = std::max(y + 30, top + 40 * f.info.signalInlets + 30);
    const std::vector<Feed> sources = addSources(p, d, f);
    const int object = p.obj(20, objectY, f.info.name);
    const Output output = addOutput(p, f, objectY);
    const int end = addNotes(p, d, f, objectY + 180);
    for (const auto& s : sources) p.connect(s.box, 0, object, s.inlet);
    for (const auto& c : controls) p.connect(c.box, 0, object, c.inlet);
    connectOutput(p, output, object);
    return p.finish(end + 20);
}

}  // namespace plusfx::docgen
