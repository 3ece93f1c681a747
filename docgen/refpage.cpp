// Reference pages (.maxref.xml), which Max's documentation browser shows and
// the object's context menu opens: digest, description, tags a search finds,
// every inlet and outlet with the class's own labels, every message with its
// argument, range and default, the console sentences the class posts, the
// drawn basic tab as its example, and related objects.
#include "documents.h"

#include <sstream>

namespace plusfx::docgen {
namespace {

std::string xml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// What a message does, in full: its sentence, range, default and reports.
std::string methodDescription(const MessageFacts& m, const Facts& f) {
    const MessageText& t = m.text;
    std::string text = t.says;
    if (!text.empty()) text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
    text += ".";
    if (m.inlet > 0)
        text = "A number into the " + ordinal(m.inlet) + " inlet: " + t.says +
               ". (It arrives as the message " + m.name + ".)";
    if (m.name == "float" && t.inert)
        text = "A number into a signal inlet changes nothing and posts nothing.";
    if (t.isParameter()) {
        text += " Range " + rangeText(t) + ", both bounds included; default " + t.defaultText + ".";
        const bool clamped = *t.beyond == Beyond::Clamped;
        if (m.sentences.empty())
            text += std::string(" A value outside the range ") +
                    (clamped ? "counts as the nearer bound" : "is ignored") + ", without a report.";
        else
            text += " A value outside the range posts " + quoted(m.sentences[0]) +
                    " as an error and is " +
                    (clamped ? "clamped to the nearer bound." : "ignored.");
    }
    for (const auto& post : m.posts) text += " Posts " + quoted(post) + ".";
    if (f.resetsAtDsp && t.isParameter()) text += " Every DSP start returns it to the default.";
    return text;
}

void writeHead(std::ostream& out, const Description& d, const Facts& f) {
    out << "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n"
        << "<?xml-stylesheet href=\"./_c74_ref.xsl\" type=\"text/xsl\"?>\n\n"
        << "<c74object name=\"" << xml(f.info.name) << "\" module=\"msp\" category=\"plusfx\">\n\n"
        << "\t<digest>" << xml(d.digest) << "</digest>\n\n"
        << "\t<description>" << xml(d.description) << "</description>\n\n"
        << "\t<discussion>";
    for (const auto& note : classNotes(d, f, Host::Max)) out << xml(note) << " ";
    out << "</discussion>\n\n"
        << "\t<metadatalist>\n\t\t<metadata name=\"author\">the plusfx authors</metadata>\n"
        << "\t\t<metadata name=\"tag\">plusfx</metadata>\n\t\t<metadata "
           "name=\"tag\">MSP</metadata>\n";
    if (const char* tag = searchTag(f.info.name))
        out << "\t\t<metadata name=\"tag\">" << tag << "</metadata>\n";
    out << "\t</metadatalist>\n\n";
}

void writeInletsAndOutlets(std::ostream& out, const Facts& f) {
    const auto& info = f.info;
    out << "\t<inletlist>\n";
    for (int k = 0; k < info.inlets; ++k) {
        const bool signal = info.inletMessages[k] == "float";
        out << "\t\t<inlet id=\"" << k << "\" type=\"" << (signal ? "signal" : "float") << "\">\n"
            << "\t\t\t<digest>" << xml(info.inletLabels[k]) << "</digest>\n";
        if (const MessageFacts* m = signal ? nullptr : f.message(info.inletMessages[k]))
            out << "\t\t\t<description>" << xml(controlComment(*m)) << "</description>\n";
        out << "\t\t</inlet>\n";
    }
    out << "\t</inletlist>\n\n\t<outletlist>\n";
    for (int k = 0; k < info.signalOutlets; ++k)
        out << "\t\t<outlet id=\"" << k << "\" type=\"signal\">\n\t\t\t<digest>"
            << xml(info.outletLabels[k]) << "</digest>\n\t\t</outlet>\n";
    out << "\t</outletlist>\n\n\t<objarglist />\n\n\t<attributelist />\n\n";
}

void writeMethods(std::ostream& out, const Facts& f) {
    out << "\t<methodlist>\n";
    for (const auto& m : f.messages) {
        out << "\t\t<method name=\"" << xml(m.name) << "\">\n";
        if (m.name == "float" || m.text.isParameter()) {
            const std::string arg = m.text.arg.empty() ? "number" : m.text.arg;
            out << "\t\t\t<arglist>\n\t\t\t\t<arg name=\"" << xml(arg)
                << "\" optional=\"0\" type=\"float\" />\n"
                << "\t\t\t</arglist>\n";
        } else {
            out << "\t\t\t<arglist />\n";
        }
        std::string digest =
            m.text.says.empty() ? "a number into a signal inlet: nothing" : m.text.says;
        digest[0] = char(std::toupper(static_cast<unsigned char>(digest[0])));
        out << "\t\t\t<digest>" << xml(digest) << "</digest>\n"
            << "\t\t\t<description>" << xml(methodDescription(m, f))
            << "</description>\n\t\t</method>\n";
    }
    out << "\t</methodlist>\n\n";
}

// Each console sentence once, with the messages that post it.
void writeConsole(std::ostream& out, const Facts& f) {
    std::vector<std::pair<std::string, std::string>> entries;  // sentence, description
    auto add = [&](const std::string& sentence, const std::string& who, const std::string& what) {
        for (auto& e : entries)
            if (e.first == sentence) {
                const auto at = e.second.find(what);
                if (at == std::string::npos)
                    e.second += " " + who + " " + what;
                else
                    e.second.insert(at, "or " + who + " ");
                return;
            }
        entries.push_back({sentence, who + " " + what});
    };
    for (const auto& m : f.messages) {
        if (m.name == "float") continue;
        for (const auto& s : m.sentences)
            add(s, m.name, "posts this error for a value outside " + rangeText(m.text) + ".");
        for (const auto& s : m.posts) add(s, m.name, "posts this.");
    }
    out << "\t<misc name=\"Console\">\n";
    for (auto& e : entries)
        out << "\t\t<entry name=\"" << xml(e.first) << "\">\n\t\t\t<description>"
            << xml("The message " + e.second) << "</description>\n\t\t</entry>\n";
    out << "\t</misc>\n\n";
}

}  // namespace

std::string refPage(const Description& d, const Facts& f, const std::vector<std::string>& family) {
    std::ostringstream out;
    writeHead(out, d, f);
    writeInletsAndOutlets(out, f);
    writeMethods(out, f);
    writeConsole(out, f);
    // The help's basic tab, as the build draws it beside the page.
    out << "\t<examplelist>\n\t\t<example caption=\"The basic tab of the help patch\" img=\""
        << xml(f.info.name) << "-basic.png\" />\n\t</examplelist>\n\n";
    out << "\t<seealsolist>\n";
    for (const auto& other : seeAlso(f.info.name, family))
        out << "\t\t<seealso name=\"" << xml(other) << "\" />\n";
    out << "\t</seealsolist>\n\n</c74object>\n";
    return out.str();
}

}  // namespace plusfx::docgen
