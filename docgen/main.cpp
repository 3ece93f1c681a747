// plusfx-docs: makes the documents of the Max package and the Pd help patches
// at build time, from each class's description and from what the class
// itself registers and does when the stand-in host loads and probes it, so
// that a page can never disagree with the external. Any disagreement between
// a description and its class stops the build.
//
//   plusfx-docs class BUNDLE DESCRIPTION OUTDIR [CLASS...]
//       OUTDIR/+NAME~.maxhelp, +NAME~.maxref.xml and +NAME~-help.pd; the
//       classes named after it are the page's "see also" list.
//   plusfx-docs overview OUTFILE BUNDLE DESCRIPTION [BUNDLE DESCRIPTION...]
//       the package's overview patch, an object box per class.
//   plusfx-docs classes-json OUTFILE BUNDLE DESCRIPTION [BUNDLE DESCRIPTION...]
//       every class's face as JSON, for the browser page.
//   plusfx-docs names BUNDLE DESCRIPTION
//       the class's inlets and messages as a Markdown table, on standard output.
//   plusfx-docs summaries HEADING
//       every class's one-line summary as a Markdown table whose first column
//       is headed HEADING, on standard output.
//   plusfx-docs draw PATCH OUTSTEM
//       each tab of a Max patch drawn as the host shows it: OUTSTEM-TAB.png.
//   plusfx-docs icon BUNDLE OUTFILE
//       the package's icon, drawn from the class in BUNDLE (+polyshape~).
//   plusfx-docs device BUNDLE DESCRIPTION OUTDIR [CLASS...]
//       OUTDIR/devices/+NAME~.amxd, the class's Max for Live audio effect,
//       its face drawn as OUTDIR/drawn/+NAME~-device.png, and
//       OUTDIR/mc.+NAME~.maxref.xml, the multichannel object's page.
//   plusfx-docs objectmappings OUTDIR CLASS...
//       the package's init files: OUTDIR/plusfx-objectmappings.txt, which
//       makes mc.+NAME~ for every class, and OUTDIR/plusfx-mc-helpconfig.txt.
//   plusfx-docs package-info FOLDER KEY=VALUE...
//       FOLDER/package-info.json, with the platforms of FOLDER/externals; the
//       keys are version, author, description, website, reverse_domain,
//       copyright, max_version_min and homepatcher.
#include "device_view.h"
#include "devices.h"
#include "documents.h"
#include "patcher_view.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace plusfx::docgen;

namespace {

using Args = std::vector<std::string>;

void write(const fs::path& path, const std::string& text) {
    const fs::path temporary = path.string() + ".part";
    {
        std::ofstream out(temporary, std::ios::binary);
        out << text;
        if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
    }
    fs::rename(temporary, path);
}

ClassDocs load(const std::string& bundle, const std::string& descriptionFile) {
    std::string error;
    const auto name = plusfx::standin::loadBundle(bundle, &error);
    if (!name) throw std::runtime_error(bundle + ": " + error);
    // A class's description lives in its own folder, classes/+NAME~/.
    if (fs::path(descriptionFile).parent_path().filename() != *name)
        throw std::runtime_error(descriptionFile + " does not describe " + *name);
    ClassDocs c{readDescription(descriptionFile, *name), {}};
    c.facts = examine(c.description);
    return c;
}

void classDocuments(const Args& a) {
    const ClassDocs c = load(a[1], a[2]);
    const fs::path out = a[3];
    const Args family(a.begin() + 4, a.end());
    const std::string& name = c.facts.info.name;
    const std::string help = maxHelp(c.description, c.facts, family),
                      page = refPage(c.description, c.facts, family),
                      pd = pdHelp(c.description, c.facts);
    fs::create_directories(out);
    write(out / (name + ".maxhelp"), help);
    write(out / (name + ".maxref.xml"), page);
    write(out / (name + "-help.pd"), pd);
}

// The classes of BUNDLE DESCRIPTION pairs from a[2] on.
std::vector<ClassDocs> loadAll(const Args& a) {
    std::vector<ClassDocs> classes;
    for (std::size_t k = 2; k + 1 < a.size(); k += 2) classes.push_back(load(a[k], a[k + 1]));
    return classes;
}

void print(const std::string& table) {
    if (std::fputs(table.c_str(), stdout) < 0 || std::fflush(stdout) != 0)
        throw std::runtime_error("cannot write the table to standard output");
}

void names(const Args& a) {
    const ClassDocs c = load(a[1], a[2]);
    print(namesTable(c.description, c.facts));
}

void draw(const Args& a) {
    std::ifstream in(a[1]);
    const auto patch = nlohmann::json::parse(in, nullptr, false);
    if (patch.is_discarded() || !patch.contains("patcher"))
        throw std::runtime_error(a[1] + " is no Max patch");
    for (const auto& view : plusfx::patcher_view::views(patch)) {
        const std::string tab = view.name == "?"    ? "details"
                                : view.name.empty() ? "patch"
                                                    : view.name;
        plusfx::patcher_view::drawPng(view, a[2] + "-" + tab + ".png");
    }
}

void device(const Args& a) {
    const ClassDocs c = load(a[1], a[2]);
    const fs::path out = a[3];
    const std::string& name = c.facts.info.name;
    const std::string patcher = devicePatcher(c.description, c.facts);
    fs::create_directories(out / "devices");
    fs::create_directories(out / "drawn");
    write(out / "devices" / (name + ".amxd"), plusfx::device_view::writeAmxd("aaaa", patcher));
    plusfx::device_view::drawFace(nlohmann::json::parse(patcher)["patcher"],
                                  out / "drawn" / (name + "-device.png"));
    write(out / ("mc." + name + ".maxref.xml"),
          mcRefPage(c.description, c.facts, Args(a.begin() + 4, a.end())));
}

void icon(const Args& a) {
    std::string error;
    if (!plusfx::standin::loadBundle(a[1], &error)) throw std::runtime_error(a[1] + ": " + error);
    drawIcon(a[2]);
}

void packageInfoFile(const Args& a) {
    std::map<std::string, std::string> v;
    for (std::size_t k = 2; k < a.size(); ++k) {
        const auto eq = a[k].find('=');
        if (eq == std::string::npos) throw std::runtime_error("'" + a[k] + "' is not KEY=VALUE");
        v[a[k].substr(0, eq)] = a[k].substr(eq + 1);
    }
    const PackageInfo p{v["version"],         v["author"],         v["description"],
                        v["website"],         v["reverse_domain"], v["copyright"],
                        v["max_version_min"], v["homepatcher"]};
    write(fs::path(a[1]) / "package-info.json", packageInfo(a[1], p));
}

int run(const Args& a) {
    const std::string command = a.empty() ? "" : a[0];
    if (command == "class" && a.size() >= 4)
        classDocuments(a);
    else if (command == "overview" && a.size() >= 4 && a.size() % 2 == 0)
        write(a[1], overviewPatch(loadAll(a)));
    else if (command == "classes-json" && a.size() >= 4 && a.size() % 2 == 0)
        write(a[1], classesJson(loadAll(a)));
    else if (command == "names" && a.size() == 3)
        names(a);
    else if (command == "summaries" && a.size() == 2)
        print(summaryTable(a[1]));
    else if (command == "draw" && a.size() == 3)
        draw(a);
    else if (command == "icon" && a.size() == 3)
        icon(a);
    else if (command == "device" && a.size() >= 4)
        device(a);
    else if (command == "objectmappings" && a.size() >= 3) {
        const Args classes(a.begin() + 2, a.end());
        write(fs::path(a[1]) / "plusfx-objectmappings.txt", objectMappings(classes));
        write(fs::path(a[1]) / "plusfx-mc-helpconfig.txt", mcHelpConfig(classes));
    } else if (command == "package-info" && a.size() >= 2)
        packageInfoFile(a);
    else {
        std::fprintf(stderr,
                     "usage: plusfx-docs class BUNDLE DESCRIPTION OUTDIR [CLASS...]\n"
                     "       plusfx-docs overview OUTFILE BUNDLE DESCRIPTION...\n"
                     "       plusfx-docs classes-json OUTFILE BUNDLE DESCRIPTION...\n"
                     "       plusfx-docs names BUNDLE DESCRIPTION\n"
                     "       plusfx-docs summaries HEADING\n"
                     "       plusfx-docs draw PATCH OUTSTEM\n"
                     "       plusfx-docs icon BUNDLE OUTFILE\n"
                     "       plusfx-docs device BUNDLE DESCRIPTION OUTDIR [CLASS...]\n"
                     "       plusfx-docs objectmappings OUTDIR CLASS...\n"
                     "       plusfx-docs package-info FOLDER KEY=VALUE...\n");
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(Args(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "plusfx-docs: %s\n", e.what());
        return 1;
    }
}
