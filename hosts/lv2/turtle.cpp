// Writes the Turtle of the plusfx LV2 bundle from the plugin table:
// manifest.ttl, naming each plugin's URI, shared object and description,
// and WORD.ttl per plugin with its ports, ranges, defaults and properties.
//
//   plusfx-lv2-turtle FOLDER WORD...
//
// Run by the build for the plugins it makes; exits non-zero on an unknown
// word or a file it cannot write.

#include "plugins.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

using namespace plusfx::lv2;

namespace {

const char* const prefixes =
    "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
    "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";

const char* const portPrefixes =
    "@prefix log: <http://lv2plug.in/ns/ext/log#> .\n"
    "@prefix opts: <http://lv2plug.in/ns/ext/options#> .\n"
    "@prefix pg: <http://lv2plug.in/ns/ext/port-groups#> .\n"
    "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
    "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
    "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n"
    "@prefix work: <http://lv2plug.in/ns/ext/worker#> .\n";

// The shortest decimal that reads back as the same float, always with a
// point, so that Turtle reads it as a decimal number.
std::string number(float v) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed).ptr;
    std::string s(text, end);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string quoted(const char* text) {
    std::string s = "\"";
    for (const char* c = text; *c; ++c) {
        if (*c == '"' || *c == '\\') s += '\\';
        s += *c;
    }
    return s + "\"";
}

// A scale point's label as the rows write it, its arrows as "->": GStreamer's
// lv2 element (1.22) keeps a pointer into a label holding any other than
// ASCII characters after freeing it, and reads it whenever a pipeline sets
// that port (the LV2 test holds every label to ASCII).
std::string pointLabel(const char* text) {
    std::string s;
    for (std::string_view rest = text; !rest.empty();) {
        if (rest.starts_with("\u2192")) {
            s += "->";
            rest.remove_prefix(std::string_view("\u2192").size());
        } else {
            s += rest.front();
            rest.remove_prefix(1);
        }
    }
    return s;
}

std::string uriOf(const Plugin& p, const char* fragment = nullptr) {
    std::string uri = "<" + std::string(uriNamespace) + p.word;
    if (fragment) uri += std::string("#") + fragment;
    return uri + ">";
}

// Stereo ports form the plugin's main input or output group, named by the
// group's symbol ("in", "out") after the plugin's URI.
bool grouped(std::span<const AudioPort> ports) { return ports.front().channel != nullptr; }

void audioPorts(std::ostream& out, const Plugin& p, std::span<const AudioPort> ports,
                const char* direction, const char* group, int& index) {
    for (const AudioPort& a : ports) {
        out << (index ? " , " : "") << "[\n        a lv2:AudioPort , lv2:" << direction
            << " ;\n        lv2:index " << index << " ;\n        lv2:symbol " << quoted(a.symbol)
            << " ;\n        lv2:name " << quoted(a.name);
        if (a.channel)
            out << " ;\n        pg:group " << uriOf(p, group)
                << " ;\n        lv2:designation pg:" << a.channel;
        out << "\n    ]";
        ++index;
    }
}

void stereoGroup(std::ostream& out, const Plugin& p, const char* symbol, const char* kind,
                 const char* label) {
    out << "\n"
        << uriOf(p, symbol) << "\n    a pg:StereoGroup , pg:" << kind << " ;\n    lv2:symbol "
        << quoted(symbol) << " ;\n    rdfs:label " << quoted(label);
    if (std::string_view(symbol) == "out" && grouped(p.inputs))
        out << " ;\n    pg:source " << uriOf(p, "in");
    out << " .\n";
}

void controlPort(std::ostream& out, const Control& c, int index) {
    out << " , [\n        a lv2:InputPort , lv2:ControlPort ;\n        lv2:index " << index
        << " ;\n        lv2:symbol " << quoted(c.symbol) << " ;\n        lv2:name "
        << quoted(c.name) << " ;\n        lv2:default " << number(c.initial)
        << " ;\n        lv2:minimum " << number(c.minimum) << " ;\n        lv2:maximum "
        << number(c.maximum);
    if (c.unit) out << " ;\n        units:unit units:" << c.unit;
    switch (c.kind) {
        case Kind::number:
            break;
        case Kind::integer:
            out << " ;\n        lv2:portProperty lv2:integer";
            break;
        case Kind::toggle:
            out << " ;\n        lv2:portProperty lv2:toggled";
            break;
        case Kind::choice:
            out << " ;\n        lv2:portProperty lv2:integer , lv2:enumeration";
            break;
    }
    if (c.logarithmic) out << " ;\n        lv2:portProperty pprops:logarithmic";
    if (!c.points.empty()) {
        out << " ;\n        lv2:scalePoint ";
        for (std::size_t k = 0; k < c.points.size(); ++k)
            out << (k ? " , " : "") << "[ rdfs:label "
                << quoted(pointLabel(c.points[k].name).c_str()) << " ; rdf:value "
                << number(c.points[k].value) << " ]";
    }
    out << "\n    ]";
}

void plugin(std::ostream& out, const Plugin& p) {
    out << prefixes << portPrefixes
        << "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n\n"
        << uriOf(p) << "\n    a lv2:Plugin , lv2:" << p.category << " ;\n    doap:name "
        << quoted(p.name) << " ;\n    rdfs:comment " << quoted(p.comment)
        << " ;\n    lv2:optionalFeature lv2:hardRTCapable , log:log , opts:options , urid:map , "
           "work:schedule ;\n    lv2:extensionData work:interface ;\n";
    if (grouped(p.inputs)) out << "    pg:mainInput " << uriOf(p, "in") << " ;\n";
    if (grouped(p.outputs)) out << "    pg:mainOutput " << uriOf(p, "out") << " ;\n";
    out << "    lv2:port ";
    int index = 0;
    audioPorts(out, p, p.inputs, "InputPort", "in", index);
    audioPorts(out, p, p.outputs, "OutputPort", "out", index);
    for (const Control& c : p.controls) controlPort(out, c, index++);
    if (p.clearTrigger)
        out << " , [\n        a lv2:InputPort , lv2:ControlPort ;\n        lv2:index " << index++
            << " ;\n        lv2:symbol \"clear\" ;\n        lv2:name \"Clear\" ;\n"
               "        rdfs:comment \"Empties the delay and returns it to the knobs' values\" ;\n"
               "        lv2:default 0.0 ;\n        lv2:minimum 0.0 ;\n        lv2:maximum 1.0 ;\n"
               "        lv2:portProperty lv2:toggled , pprops:trigger\n    ]";
    if (p.latency)
        out << " , [\n        a lv2:OutputPort , lv2:ControlPort ;\n        lv2:index " << index++
            << " ;\n        lv2:symbol \"latency\" ;\n        lv2:name \"Latency\" ;\n"
               "        lv2:designation lv2:latency ;\n"
               "        lv2:minimum 0.0 ;\n        lv2:maximum "
            << number(static_cast<float>(p.latency))
            << " ;\n        lv2:portProperty lv2:reportsLatency , lv2:integer ;\n"
               "        units:unit units:frame\n    ]";
    out << " .\n";
    if (grouped(p.inputs)) stereoGroup(out, p, "in", "InputGroup", "Input");
    if (grouped(p.outputs)) stereoGroup(out, p, "out", "OutputGroup", "Output");
}

bool write(const std::string& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) std::cerr << "plusfx-lv2-turtle: cannot write " << file << "\n";
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: plusfx-lv2-turtle FOLDER WORD...\n";
        return 2;
    }
    const std::string folder = argv[1];
    std::string manifest = std::string(prefixes) + "\n";
    bool ok = true;
    for (int i = 2; i < argc; ++i) {
        const Plugin* p = nullptr;
        for (const Plugin& candidate : plugins)
            if (std::string_view(argv[i]) == candidate.word) p = &candidate;
        if (!p) {
            std::cerr << "plusfx-lv2-turtle: no plugin " << argv[i] << "\n";
            return 1;
        }
        manifest += uriOf(*p) + "\n    a lv2:Plugin ;\n    lv2:binary <" + p->word +
                    ".so> ;\n    rdfs:seeAlso <" + p->word + ".ttl> .\n\n";
        std::ostringstream text;
        plugin(text, *p);
        ok = write(folder + "/" + p->word + ".ttl", text.str()) && ok;
    }
    ok = write(folder + "/manifest.ttl", manifest) && ok;
    return ok ? 0 : 1;
}
