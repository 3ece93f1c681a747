// The Max package's documents, read as Max reads them and checked against the
// classes as the stand-in host loads them, and the package's assembly with
// stand-in externals in place of the Max builds' output.
#include "patch_check.h"

#include "harness.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using nlohmann::json;
using package_test::checkPatch;

namespace {

std::vector<std::string> classList() { return harness::words(PLUSFX_CLASS_LIST); }

standin::ClassInfo describe(const std::string& c) {
    std::string error;
    EXPECT_TRUE(standin::loadClass(c, PLUSFX_BUNDLE_DIR, &error)) << error;
    auto info = standin::describe(c, &error);
    standin::takeConsole();
    EXPECT_TRUE(info) << error;
    return info.value_or(standin::ClassInfo{});
}

json readJson(const fs::path& file) {
    std::ifstream in(file);
    EXPECT_TRUE(in) << file;
    return json::parse(in, nullptr, false);  // a discarded value when it is no JSON
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "\n  " + l;
    return out;
}

// The ids of the object boxes in a patch of the class `name`.
std::vector<std::string> boxesNamed(const json& patch, const std::string& name) {
    std::vector<std::string> ids;
    for (const auto& b : patch["patcher"]["boxes"]) {
        const std::string text = b["box"].value("text", "");
        if (b["box"]["maxclass"] == "newobj" && text.substr(0, text.find(' ')) == name) ids.push_back(b["box"]["id"]);
    }
    return ids;
}

TEST(MaxHelp, EveryHelpPatchIsASoundPatcherThatReachesEveryInletWithWhatTheClassTakes) {
    for (const auto& c : classList()) {
        SCOPED_TRACE(c);
        const json patch = readJson(fs::path(PLUSFX_DOCS_DIR) / (c + ".maxhelp"));
        ASSERT_FALSE(patch.is_discarded()) << c << ".maxhelp is not JSON";
        EXPECT_EQ(checkPatch(patch), std::vector<std::string>{});
        const auto objects = boxesNamed(patch, c);
        ASSERT_EQ(objects.size(), 1u);
        const auto info = describe(c);
        std::set<int> reached;
        for (const auto& l : patch["patcher"]["lines"])
            if (l["patchline"]["destination"][0] == objects[0]) reached.insert(int(l["patchline"]["destination"][1]));
        EXPECT_EQ(reached.size(), std::size_t(info.inlets)) << "an inlet of " << c << " has nothing wired to it";
        // The classes that reset at a DSP start get their settings from a loadbang after it.
        EXPECT_EQ(boxesNamed(patch, "loadbang").size(), c == "+compand~" || c == "+polyshape~" || c == "+matrix~");
    }
    const json overview = readJson(fs::path(PLUSFX_DOCS_DIR) / "plusfx.maxpat");
    ASSERT_FALSE(overview.is_discarded());
    EXPECT_EQ(checkPatch(overview), std::vector<std::string>{});
    for (const auto& c : classList()) EXPECT_EQ(boxesNamed(overview, c).size(), 1u) << c;
}

// Each fault, planted in a sound help patch, is found.
TEST(MaxHelp, TheCheckFindsEachFaultPlantedInAHelpPatch) {
    const json sound = readJson(fs::path(PLUSFX_DOCS_DIR) / "+compand~.maxhelp");
    ASSERT_FALSE(sound.is_discarded());
    ASSERT_EQ(checkPatch(sound), std::vector<std::string>{});
    auto boxWithText = [](json& p, const std::string& text) -> json& {
        for (auto& b : p["patcher"]["boxes"])
            if (b["box"].value("text", "") == text) return b["box"];
        ADD_FAILURE() << "no box '" << text << "'";
        static json none;
        return none;
    };
    struct Fault {
        const char* what;
        std::function<void(json&)> plant;
        const char* found;  // a part of the problem reported
    };
    const std::vector<Fault> faults = {
        {"a message the class lacks", [&](json& p) { boxWithText(p, "attack 5")["text"] = "atack 5"; },
         "does not take 'atack'"},
        {"a value out of range", [&](json& p) { boxWithText(p, "attack 5")["text"] = "attack 500"; },
         "attack value must be"},
        {"a number box wider than the range (the ratio's, the first)",
         [](json& p) {
             for (auto& b : p["patcher"]["boxes"])
                 if (b["box"]["maxclass"] == "flonum") {
                     b["box"]["maximum"] = 20.0;
                     break;
                 }
         },
         "ratio value must be"},
        {"a patchline to a box that does not exist",
         [](json& p) { p["patcher"]["lines"][0]["patchline"]["destination"][0] = "obj-999"; }, "does not exist"},
        {"a patchline to an inlet the object lacks",
         [&](json& p) {
             const std::string id = boxWithText(p, "+compand~")["id"];
             for (auto& l : p["patcher"]["lines"])
                 if (l["patchline"]["destination"][0] == id) { l["patchline"]["destination"][1] = 3; break; }
         },
         "at inlet 3"},
        {"an object that names no class", [&](json& p) { boxWithText(p, "+compand~")["text"] = "+compound~"; },
         "names no class"},
        {"a box without an id", [](json& p) { p["patcher"]["boxes"][0]["box"].erase("id"); }, "no id"},
    };
    for (const auto& f : faults) {
        json broken = sound;
        f.plant(broken);
        const std::string problems = joined(checkPatch(broken));
        EXPECT_NE(problems.find(f.found), std::string::npos) << f.what << ":" << problems;
    }
}

// What the example message boxes of a help patch send into the class's
// object: "inlet: text", in the order of the boxes.
std::vector<std::string> maxExamples(const json& patch, const std::string& object) {
    std::set<std::string> fed;  // boxes with something wired into them: templates and the start message
    for (const auto& l : patch["patcher"]["lines"]) fed.insert(l["patchline"]["destination"][0]);
    std::map<std::string, int> into;
    for (const auto& l : patch["patcher"]["lines"])
        if (l["patchline"]["destination"][0] == object) into[l["patchline"]["source"][0]] = l["patchline"]["destination"][1];
    std::vector<std::string> out;
    for (const auto& b : patch["patcher"]["boxes"]) {
        const std::string id = b["box"]["id"];
        if (b["box"]["maxclass"] == "message" && into.count(id) && !fed.count(id))
            out.push_back(std::to_string(into[id]) + ": " + std::string(b["box"]["text"]));
    }
    return out;
}

std::vector<std::string> pdExamples(const fs::path& file, const std::string& name) {
    std::ifstream in(file);
    std::map<int, std::string> messages;
    int object = -1, index = 0;
    std::vector<std::array<int, 4>> connects;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#X connect ", 0) == 0) {
            std::array<int, 4> c{};
            std::istringstream(line.substr(11)) >> c[0] >> c[1] >> c[2] >> c[3];
            connects.push_back(c);
        } else if (line.rfind("#X ", 0) == 0) {
            std::istringstream words(line.substr(3));
            std::string kind, x, y, text, w;
            words >> kind >> x >> y;
            while (words >> w) text += (text.empty() ? "" : " ") + w;
            text = text.substr(0, text.size() - 1);  // the closing semicolon
            if (kind == "obj" && text == name) object = index;
            if (kind == "msg") messages[index] = text;
            ++index;
        }
    }
    std::vector<std::string> out;
    for (const auto& [box, text] : messages)
        for (const auto& c : connects)
            if (c[0] == box && c[2] == object) out.push_back(std::to_string(c[3]) + ": " + text);
    return out;
}

// The two hosts' help patches come from one description: the same example
// messages reach the same inlets in both.
TEST(MaxHelp, ThePdHelpPatchSendsTheSameExamplesIntoTheSameInlets) {
    for (const auto& c : classList()) {
        SCOPED_TRACE(c);
        const json patch = readJson(fs::path(PLUSFX_DOCS_DIR) / (c + ".maxhelp"));
        ASSERT_FALSE(patch.is_discarded());
        const auto objects = boxesNamed(patch, c);
        ASSERT_EQ(objects.size(), 1u);
        const auto max = maxExamples(patch, objects[0]);
        EXPECT_FALSE(max.empty());
        EXPECT_EQ(pdExamples(fs::path(PLUSFX_DOCS_DIR) / (c + "-help.pd"), c), max);
    }
}

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// plusfx-docs on a description with one line changed: its exit status and what it said.
std::pair<int, std::string> describeWith(const std::string& c, const std::string& line, const std::string& changed) {
    const fs::path scratch = fs::temp_directory_path() / ("plusfx-docs-" + std::to_string(getpid()));
    fs::create_directories(scratch);
    std::string text = readText(fs::path(PLUSFX_SOURCE_DIR) / "docgen" / "describe" / (c + ".txt"));
    const auto at = text.find(line + "\n");
    EXPECT_NE(at, std::string::npos) << c << " has no line '" << line << "'";
    if (at != std::string::npos) text.replace(at, line.size(), changed);
    const fs::path description = scratch / (c + ".txt");
    std::ofstream(description) << text;
    const std::string command = std::string("'") + PLUSFX_DOCGEN + "' class '" + PLUSFX_BUNDLE_DIR + "/" + c +
                                ".so' '" + description.string() + "' '" + (scratch / "out").string() + "' >'" +
                                (scratch / "log").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    const std::string said = readText(scratch / "log");
    fs::remove_all(scratch);
    return {status, said};
}

// A description that disagrees with its class stops the build, saying what differs.
TEST(Docs, ADescriptionThatDisagreesWithItsClassStopsTheBuild) {
    struct Case {
        const char *className, *line, *changed, *said;
    };
    const Case cases[] = {
        {"+tapewarp~", "range: 1 5000", "range: 1 4000", "takes 4000.0000000000005 without a report"},
        {"+tapewarp~", "range: 1 5000", "range: 1 6000", "time 6000 is refused"},
        {"+tapewarp~", "message octave", "message octaves", "registers 'octave', which its description lacks"},
        {"+tapewarp~", "default: 300", "default: 250", "the described default 250 is not the class's"},
        {"+tapewarp~", "examples: 300 50 1000", "examples: 300 50 10000", "the example 10000 lies outside"},
        {"+compand~", "beyond: clamped", "beyond: ignored", "ft1 clamps"},
        {"+compand~", "message clear", "message reset\nsays: x\n\nmessage clear", "does not register 'reset'"},
        {"+matrix~", "range: 0 1", "range: 0 0.5", "ft4 takes 1, outside the described range"},
        {"+matrix~", "inert: yes", "like: ft2", "float does not act as ft2"},
        {"+polyshape~", "like: p1", "inert: yes", "a number into the signal inlet changes something"},
        {"+matrix~", "start: ft3 6", "start: ft3 60", "the start message 'ft3 60'"},
        {"+matrix~", "start: ft3 6", "", "resets at every DSP start: its description needs the settings"},
    };
    for (const auto& c : cases) {
        const auto [status, said] = describeWith(c.className, c.line, c.changed);
        EXPECT_NE(status, 0) << c.className << ": " << c.changed;
        EXPECT_NE(said.find(c.said), std::string::npos) << c.className << ": " << c.changed << ": " << said;
    }
}

// The children of an XML element with the given name.
std::vector<xmlNode*> children(xmlNode* parent, const char* name) {
    std::vector<xmlNode*> out;
    for (xmlNode* n = parent ? parent->children : nullptr; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE && std::string(reinterpret_cast<const char*>(n->name)) == name)
            out.push_back(n);
    return out;
}
std::string attribute(xmlNode* n, const char* name) {
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}
std::string content(xmlNode* n) {
    xmlChar* v = n ? xmlNodeGetContent(n) : nullptr;
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}
xmlNode* only(xmlNode* parent, const char* name) {
    const auto c = children(parent, name);
    EXPECT_EQ(c.size(), 1u) << name;
    return c.empty() ? nullptr : c[0];
}

TEST(RefPage, EveryPageIsWellFormedAndListsExactlyTheInletsOutletsAndMessagesOfItsClass) {
    for (const auto& c : classList()) {
        SCOPED_TRACE(c);
        const fs::path file = fs::path(PLUSFX_DOCS_DIR) / (c + ".maxref.xml");
        xmlDoc* doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        ASSERT_NE(doc, nullptr) << file << " is not well-formed XML";
        xmlNode* root = xmlDocGetRootElement(doc);
        const auto info = describe(c);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(root->name)), "c74object");
        EXPECT_EQ(attribute(root, "name"), c);
        EXPECT_FALSE(content(only(root, "digest")).empty());

        std::vector<std::string> inlets, outlets, methods, expectedMethods;
        for (xmlNode* n : children(only(root, "inletlist"), "inlet")) {
            EXPECT_EQ(attribute(n, "id"), std::to_string(inlets.size()));
            inlets.push_back(content(only(n, "digest")));
        }
        for (xmlNode* n : children(only(root, "outletlist"), "outlet")) {
            EXPECT_EQ(attribute(n, "id"), std::to_string(outlets.size()));
            outlets.push_back(content(only(n, "digest")));
        }
        for (xmlNode* n : children(only(root, "methodlist"), "method")) methods.push_back(attribute(n, "name"));
        for (const auto& m : info.methods)
            if (!m.hostOnly()) expectedMethods.push_back(m.name);
        EXPECT_EQ(inlets, info.inletLabels);
        EXPECT_EQ(outlets, info.outletLabels);
        EXPECT_EQ(methods, expectedMethods);
        xmlFreeDoc(doc);
    }
}

// The package assembled as the max-package target does, in a scratch folder.
struct Assembly {
    int status = 0;
    std::string output;
};
Assembly assemble(const fs::path& out, const std::string& mac, const std::string& win) {
    const fs::path log = out / "assemble.log";
    fs::create_directories(out);
    const std::string command = std::string("'") + PLUSFX_CMAKE + "' -DOUT='" + out.string() + "' -DDOCS='" +
                                PLUSFX_DOCS_DIR + "' -DSOURCE='" + PLUSFX_SOURCE_DIR + "' -DDOCGEN='" +
                                PLUSFX_DOCGEN + "' '-DCLASSES=" + PLUSFX_CLASS_WORDS + "' -DVERSION=" +
                                PLUSFX_PACKAGE_VERSION + " -DAUTHOR=plusfx -DMAX_VERSION_MIN=8.0 '-DMAC=" + mac +
                                "' '-DWIN=" + win + "' -P '" + PLUSFX_PACKAGE_SCRIPT + "' >'" + log.string() +
                                "' 2>&1";
    Assembly a;
    a.status = std::system(command.c_str());
    std::ifstream in(log);
    a.output.assign(std::istreambuf_iterator<char>(in), {});
    return a;
}

void writeBytes(const fs::path& file, const std::vector<unsigned char>& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Stand-ins for the Max builds' output: universal bundles (x86_64 and arm64
// Mach-O headers) and x64 DLLs (a PE header), one of each per class.
void fakeExternals(const fs::path& max, const std::vector<std::string>& classes) {
    std::vector<unsigned char> fat = {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 2};
    for (unsigned char cpu : {0x07, 0x0C}) {
        const std::vector<unsigned char> arch = {0x01, 0, 0, cpu, 0, 0, 0, 3, 0, 0, 0x40, 0, 0, 0, 0x10, 0, 0, 0, 0, 14};
        fat.insert(fat.end(), arch.begin(), arch.end());
    }
    std::vector<unsigned char> pe(0x100, 0);
    pe[0] = 'M', pe[1] = 'Z', pe[0x3C] = 0x80;
    pe[0x80] = 'P', pe[0x81] = 'E', pe[0x84] = 0x64, pe[0x85] = 0x86;
    for (const auto& c : classes) {
        writeBytes(max / "mac" / (c + ".mxo") / "Contents" / "MacOS" / c, fat);
        std::ofstream(max / "mac" / (c + ".mxo") / "Contents" / "Info.plist") << "<plist/>\n";
        writeBytes(max / "win" / (c + ".mxe64"), pe);
    }
}

std::set<std::string> filesBelow(const fs::path& folder) {
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) files.insert(fs::relative(e.path(), folder.parent_path()).string());
    return files;
}

std::set<std::string> filesInZip(const fs::path& zip) {
    std::set<std::string> files;
    FILE* p = popen(("'" + std::string(PLUSFX_UNZIP) + "' -Z1 '" + zip.string() + "'").c_str(), "r");
    if (!p) return files;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        std::string name(line);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        if (!name.empty() && name.back() != '/') files.insert(name);
    }
    pclose(p);
    return files;
}

// A package assembled into out/plusfx with externals for both platforms: every
// class's externals, help patch and reference page, every file that
// package-info.json names, and a zip that holds the same files as the folder.
void expectCompletePackage(const fs::path& out) {
    const fs::path package = out / "plusfx";
    const json info = readJson(package / "package-info.json");
    ASSERT_FALSE(info.is_discarded());
    EXPECT_EQ(info["name"], "plusfx");
    EXPECT_EQ(info["version"], PLUSFX_PACKAGE_VERSION);
    for (const char* key : {"author", "description", "max_version_min"}) EXPECT_TRUE(info[key].is_string()) << key;
    EXPECT_EQ(info["os"]["macintosh"]["platform"], json({"aarch64", "x64"}));
    EXPECT_EQ(info["os"]["windows"]["platform"], json({"x64"}));
    EXPECT_TRUE(fs::is_regular_file(package / "extras" / std::string(info["homepatcher"])));

    for (const auto& c : classList()) {
        EXPECT_TRUE(fs::is_regular_file(package / "externals" / (c + ".mxo") / "Contents" / "MacOS" / c)) << c;
        EXPECT_TRUE(fs::is_regular_file(package / "externals" / (c + ".mxe64"))) << c;
        EXPECT_TRUE(fs::is_regular_file(package / "help" / (c + ".maxhelp"))) << c;
        EXPECT_TRUE(fs::is_regular_file(package / "docs" / "refpages" / "plusfx" / (c + ".maxref.xml"))) << c;
    }
    EXPECT_TRUE(fs::is_regular_file(package / "README"));
    EXPECT_EQ(fs::exists(package / "LICENSE"), fs::exists(fs::path(PLUSFX_SOURCE_DIR) / "LICENSE"));
    EXPECT_EQ(filesInZip(out / ("plusfx-" + std::string(PLUSFX_PACKAGE_VERSION) + ".zip")), filesBelow(package));
}

TEST(MaxPackage, HoldsTheExternalsItIsGivenAndEveryFileItsPackageInfoNames) {
    const fs::path scratch = fs::temp_directory_path() / ("plusfx-package-" + std::to_string(getpid()));
    fs::remove_all(scratch);
    fakeExternals(scratch / "max", classList());
    const auto a = assemble(scratch / "out", (scratch / "max" / "mac").string(), (scratch / "max" / "win").string());
    ASSERT_EQ(a.status, 0) << a.output;
    expectCompletePackage(scratch / "out");
    if (!HasFailure()) fs::remove_all(scratch);
}

#ifdef PLUSFX_MAX_BUILD
// The package as a Max user gets it: the externals this build made for macOS
// and Windows.
TEST(MaxPackage, TakesTheExternalsOfTheMaxBuilds) {
    const fs::path scratch = fs::temp_directory_path() / ("plusfx-package-real-" + std::to_string(getpid()));
    fs::remove_all(scratch);
    const fs::path max = PLUSFX_MAX_BUILD;
    const auto a = assemble(scratch, (max / "mac").string(), (max / "win").string());
    ASSERT_EQ(a.status, 0) << a.output;
    expectCompletePackage(scratch);
    for (const auto& c : classList())
        EXPECT_EQ(fs::file_size(scratch / "plusfx" / "externals" / (c + ".mxe64")), fs::file_size(max / "win" / (c + ".mxe64")))
            << c;
    if (!HasFailure()) fs::remove_all(scratch);
}
#endif

TEST(MaxPackage, WithoutTheMaxBuildsIsMadeWithoutExternalsAndSaysSo) {
    const fs::path scratch = fs::temp_directory_path() / ("plusfx-package-none-" + std::to_string(getpid()));
    fs::remove_all(scratch);
    const auto a = assemble(scratch, "", "");
    ASSERT_EQ(a.status, 0) << a.output;
    EXPECT_NE(a.output.find("made without externals"), std::string::npos) << a.output;
    EXPECT_TRUE(fs::is_empty(scratch / "plusfx" / "externals"));
    const json info = readJson(scratch / "plusfx" / "package-info.json");
    EXPECT_EQ(info["os"], json::object());
    if (!HasFailure()) fs::remove_all(scratch);
}

TEST(MaxPackage, ABuildFolderThatLacksAClassStopsTheAssembly) {
    const fs::path scratch = fs::temp_directory_path() / ("plusfx-package-short-" + std::to_string(getpid()));
    fs::remove_all(scratch);
    auto classes = classList();
    const std::string missing = classes.back();
    classes.pop_back();
    fakeExternals(scratch / "max", classes);
    const auto a = assemble(scratch / "out", (scratch / "max" / "mac").string(), "");
    EXPECT_NE(a.status, 0);
    EXPECT_NE(a.output.find("has no " + missing + ".mxo"), std::string::npos) << a.output;
    fs::remove_all(scratch);
}

}  // namespace
