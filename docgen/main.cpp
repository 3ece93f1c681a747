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
//   plusfx-docs package-info FOLDER VERSION AUTHOR MAX_VERSION_MIN HOMEPATCHER DESCRIPTION
//       FOLDER/package-info.json, with the platforms of FOLDER/externals.
#include "documents.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace docgen;

namespace {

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
    const auto name = standin::loadBundle(bundle, &error);
    if (!name) throw std::runtime_error(bundle + ": " + error);
    if (fs::path(descriptionFile).stem() != *name)
        throw std::runtime_error(descriptionFile + " does not describe " + *name);
    ClassDocs c{readDescription(descriptionFile, *name), {}};
    c.facts = examine(c.description);
    return c;
}

int run(const std::vector<std::string>& a) {
    if (a.size() >= 4 && a[0] == "class") {
        const ClassDocs c = load(a[1], a[2]);
        const fs::path out = a[3];
        const std::vector<std::string> family(a.begin() + 4, a.end());
        const std::string& name = c.facts.info.name;
        const std::string help = maxHelp(c.description, c.facts), page = refPage(c.description, c.facts, family),
                          pd = pdHelp(c.description, c.facts);
        fs::create_directories(out);
        write(out / (name + ".maxhelp"), help);
        write(out / (name + ".maxref.xml"), page);
        write(out / (name + "-help.pd"), pd);
        return 0;
    }
    if (a.size() >= 4 && a.size() % 2 == 0 && a[0] == "overview") {
        std::vector<ClassDocs> classes;
        for (std::size_t k = 2; k + 1 < a.size(); k += 2) classes.push_back(load(a[k], a[k + 1]));
        write(a[1], overviewPatch(classes));
        return 0;
    }
    if (a.size() >= 4 && a.size() % 2 == 0 && a[0] == "classes-json") {
        std::vector<ClassDocs> classes;
        for (std::size_t k = 2; k + 1 < a.size(); k += 2) classes.push_back(load(a[k], a[k + 1]));
        write(a[1], classesJson(classes));
        return 0;
    }
    if (a.size() == 7 && a[0] == "package-info") {
        write(fs::path(a[1]) / "package-info.json", packageInfo(a[1], {a[2], a[3], a[6], a[4], a[5]}));
        return 0;
    }
    std::fprintf(stderr, "usage: plusfx-docs class BUNDLE DESCRIPTION OUTDIR [CLASS...]\n"
                         "       plusfx-docs overview OUTFILE BUNDLE DESCRIPTION...\n"
                         "       plusfx-docs classes-json OUTFILE BUNDLE DESCRIPTION...\n"
                         "       plusfx-docs package-info FOLDER VERSION AUTHOR MAX_VERSION_MIN HOMEPATCHER DESCRIPTION\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "plusfx-docs: %s\n", e.what());
        return 1;
    }
}
