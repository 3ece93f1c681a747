// The documents made from a class's description and what the class tells
// about itself: its Max help patch (JSON patcher), its Pd help patch, its
// reference page, and the package's overview patch and package-info.json.
#pragma once

#include "description.h"
#include "probe.h"

#include <filesystem>
#include <string>
#include <vector>

namespace docgen {

enum class Host { Max, Pd };

// Texts both help patches and the reference page use.
std::string ordinal(int inlet);                    // "second" for inlet 1
std::string controlComment(const MessageFacts& m); // what a control does, its range and default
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

std::string maxHelp(const Description& d, const Facts& f);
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
    std::string version, author, description, maxVersionMin, homepatcher;
};
// package-info.json for the package folder, naming the platforms and
// architectures of the externals it holds (read from the binaries themselves).
std::string packageInfo(const std::filesystem::path& folder, const PackageInfo& p);

// The architectures of a macOS bundle's executable or a Windows DLL, in Max's
// words ("x64", "aarch64"); empty when the file is neither.
std::vector<std::string> machOArchitectures(const std::filesystem::path& file);
std::vector<std::string> peArchitectures(const std::filesystem::path& file);

}  // namespace docgen
