// The documents made from a class's description and what the class tells
// about itself: its Max help patch (JSON patcher), its Pd help patch, its
// reference page, the package's overview patch, package-info.json and icon,
// and the table of a class's names for the README.
#pragma once

#include "description.h"
#include "probe.h"

#include <filesystem>
#include <string>
#include <vector>

namespace plusfx::class_rows {
struct Row;
}

namespace plusfx::docgen {

enum class Host { Max, Pd };

// Texts both help patches and the reference page use.
std::string ordinal(int inlet);  // "second" for inlet 1
std::string controlComment(const MessageFacts& m);  // what a control does, its range and default
// The messages a help patch shows, a row each: the parameters (and a plain
// number where it sets one), then the others; an inert "float" has none.
std::vector<const MessageFacts*> helpRows(const Facts& f);
// What a row sends: the range its number box takes (none for "clear"),
// whether a plain number reaches the message (a float inlet, or "float"),
// and the texts of its message boxes.
struct Row {
    const MessageText* range = nullptr;
    bool byNumber = false;
    std::vector<std::string> boxes;
};
Row helpRow(const MessageFacts& m, const Facts& f);
std::vector<std::string> classNotes(const Description& d, const Facts& f, Host host);
// The name a parameter goes by outside a patch (the LV2 port's symbol, which
// `plusfx render --set` takes too): "ratio" for +compand~'s ft1, the message
// itself where the class names it.
std::string settingName(const std::string& className, const std::string& message);
// The row of a parameter message, or none for a message without one ("clear").
const class_rows::Row* rowOf(const std::string& className, const std::string& message);
// How a parameter is set, from what the probe saw: any number, a whole
// number (the class drops a fraction), or on and off (a whole number from 0
// to 1).
enum class Control { number, integer, toggle };
Control controlOf(const MessageFacts& m);
const char* controlName(Control c);  // "number", "integer", "toggle"
// The word a search in Max's documentation finds the class by ("dynamics",
// "delay", "distortion", "stereo"), by its category; or none.
const char* searchTag(const std::string& className);
// The objects a reader of the class's help may look at next: the other
// classes of the family, then the host's built-in objects of related work.
std::vector<std::string> seeAlso(const std::string& className,
                                 const std::vector<std::string>& family);
// The named values of a parameter ("0 Unison 1/1 (0 cents), 1 ..."), or "".
std::string scalePoints(const std::string& className, const std::string& message);
// The class's inlets and messages as a Markdown table: name, message or
// inlet, what it does, unit, range, default.
std::string namesTable(const Description& d, const Facts& f);
// Every class's one-line summary as a Markdown table, under the heading
// `heading` ("class", "object") and "what it does": the README's and the
// package readme's tables of classes.
std::string summaryTable(const std::string& heading);

std::string maxHelp(const Description& d, const Facts& f, const std::vector<std::string>& family);
std::string pdHelp(const Description& d, const Facts& f);
std::string refPage(const Description& d, const Facts& f, const std::vector<std::string>& family);

struct ClassDocs {
    Description description;
    Facts facts;
};
std::string overviewPatch(const std::vector<ClassDocs>& classes);
// Every class's face as JSON, for the browser page's controls.
std::string classesJson(const std::vector<ClassDocs>& classes);

struct PackageInfo {
    std::string version, author, description, website, reverseDomain, copyright, maxVersionMin,
        homepatcher;
};
// package-info.json for the package folder, naming the platforms and
// architectures of the externals it holds and the oldest macOS they run on
// (read from the binaries themselves).
std::string packageInfo(const std::filesystem::path& folder, const PackageInfo& p);

// The architectures of a Windows DLL, in Max's words ("x64", "aarch64");
// empty when the file is none.
std::vector<std::string> peArchitectures(const std::filesystem::path& file);

// The package's icon, drawn from +polyshape~'s curve (the class must be loaded).
void drawIcon(const std::filesystem::path& file);

}  // namespace plusfx::docgen
