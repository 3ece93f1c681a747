// Pd help patches (+NAME~-help.pd): the same controls and notes as the Max
// help, in Pd's patch format, with osc~ and dac~ in place of cycle~ and ezdac~.
#include "documents.h"

#include <sstream>

namespace docgen {
namespace {

constexpr int rowHeight = 36, controlsLeft = 300;

// Pd's escapes for text in a patch: commas, semicolons and dollars.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ',' || c == ';') out += std::string(" \\") + c;
        else if (c == '$') out += "\\$";
        else out += c;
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
        return add("#X text " + std::to_string(x) + " " + std::to_string(y) + " " + escaped(t) + ", f " +
                   std::to_string(width));
    }
    int msg(int x, int y, const std::string& t) {
        return add("#X msg " + std::to_string(x) + " " + std::to_string(y) + " " + escaped(t));
    }
    int obj(int x, int y, const std::string& t) {
        return add("#X obj " + std::to_string(x) + " " + std::to_string(y) + " " + t);
    }
    void connect(int from, int outlet, int to, int inlet) {
        connects_.push_back("#X connect " + std::to_string(from) + " " + std::to_string(outlet) + " " +
                            std::to_string(to) + " " + std::to_string(inlet));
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

}  // namespace

std::string pdHelp(const Description& d, const Facts& f) {
    PdPatch p;
    const auto& info = f.info;
    p.text(20, 15, info.name + " - " + d.digest, 100);

    struct Pending {
        int box, inlet;
    };
    std::vector<Pending> toObject;
    int y = 60;
    for (const MessageFacts* row : helpRows(f)) {
        const MessageFacts& m = *row;
        int x = controlsLeft;
        for (const auto& t : helpRow(m, f).boxes) {
            toObject.push_back({p.msg(x, y, t), m.inlet});
            x += textWidth(t);
        }
        p.text(x + 10, y, controlComment(m));
        y += rowHeight;
    }

    const int top = 60, objectY = std::max(y + 30, top + 40 * info.signalInlets + 30);
    std::vector<int> sources;
    for (int k = 0; k < info.signalInlets; ++k) {
        const std::string s = k < int(d.sources.size()) ? d.sources[k] : "sine 220";
        const auto w = words(s);
        sources.push_back(p.obj(20 + 110 * k, top + 40 * k,
                                !w.empty() && w[0] == "noise" ? "noise~" : "osc~ " + (w.size() > 1 ? w[1] : "220")));
    }
    const int object = p.obj(20, objectY, info.name);
    std::vector<int> gains;
    for (int k = 0; k < info.signalOutlets; ++k) gains.push_back(p.obj(20 + 110 * k, objectY + 40, "*~ 0.1"));
    const int dac = p.obj(20, objectY + 80, "dac~");
    p.msg(20, objectY + 130, "; pd dsp 1");
    p.msg(110, objectY + 130, "; pd dsp 0");
    p.text(200, objectY + 132, "DSP on and off", 40);

    int noteY = objectY + 180;
    std::vector<std::string> notes = {d.description};
    for (auto& n : classNotes(d, f, Host::Pd)) notes.push_back(std::move(n));
    for (const auto& n : notes) {
        p.text(20, noteY, n, 100);
        noteY += 22 * textLines(n) + 10;
    }

    for (int k = 0; k < info.signalInlets; ++k) p.connect(sources[k], 0, object, k);
    for (const auto& c : toObject) p.connect(c.box, 0, object, c.inlet);
    for (int k = 0; k < info.signalOutlets; ++k) {
        p.connect(object, k, gains[k], 0);
        if (info.signalOutlets == 1) {
            p.connect(gains[k], 0, dac, 0);
            p.connect(gains[k], 0, dac, 1);
        } else {
            p.connect(gains[k], 0, dac, k < 2 ? k : 1);
        }
    }
    return p.finish(noteY + 20);
}

}  // namespace docgen
