// Prints the parameter rows of one class as entries of the generated
// class_rows.h: the class's own source is compiled in (PLUSFX_CLASS_SOURCE,
// its rows PLUSFX_CLASS_ROWS, what it says of itself PLUSFX_CLASS_ABOUT, its
// word PLUSFX_CLASS_WORD), so the table that
// the hosts, the command, the documents and the tests read is the class's,
// never a copy kept by hand.
//
//   print_rows > FRAGMENT
#include PLUSFX_CLASS_SOURCE

#include <cstdio>
#include <string>

namespace {

// A C++ string literal of the text, or nullptr.
std::string literal(const char* text) {
    if (!text) return "nullptr";
    std::string s = "\"";
    for (const char* c = text; *c; ++c) {
        if (*c == '"' || *c == '\\') s += '\\';
        s += *c;
    }
    return s + "\"";
}

const char* policy(plusfx::Rejected r) {
    switch (r) {
        case plusfx::Rejected::ignored:
            return "ignored";
        case plusfx::Rejected::clamped:
            return "clamped";
        case plusfx::Rejected::kept:
            return "kept";
    }
    return "";
}

const char* unit(plusfx::Unit u) {
    switch (u) {
        case plusfx::Unit::none:
            return "none";
        case plusfx::Unit::dB:
            return "dB";
        case plusfx::Unit::ms:
            return "ms";
        case plusfx::Unit::percent:
            return "percent";
        case plusfx::Unit::octaves:
            return "octaves";
        case plusfx::Unit::bits:
            return "bits";
    }
    return "";
}

const char* kind(plusfx::Kind k) {
    switch (k) {
        case plusfx::Kind::number:
            return "number";
        case plusfx::Kind::integer:
            return "integer";
        case plusfx::Kind::toggle:
            return "toggle";
        case plusfx::Kind::choice:
            return "choice";
    }
    return "";
}

const char* category(plusfx::Category c) {
    switch (c) {
        case plusfx::Category::delay:
            return "delay";
        case plusfx::Category::compressor:
            return "compressor";
        case plusfx::Category::waveshaper:
            return "waveshaper";
        case plusfx::Category::distortion:
            return "distortion";
        case plusfx::Category::spatial:
            return "spatial";
    }
    return "";
}

constexpr const char* word = PLUSFX_CLASS_WORD;

void printAbout(const plusfx::About& a) {
    std::printf("inline constexpr About %s_about{%s, Category::%s, %ld, %s, %d, %s};\n", word,
                literal(a.summary).c_str(), category(a.category), a.latency,
                a.clearTrigger ? "true" : "false", a.channels, literal(a.picture).c_str());
}

// The named values of each row that has them, as arrays the rows point into.
void printNamed() {
    for (const auto& row : PLUSFX_CLASS_ROWS) {
        if (row.face.named.empty()) continue;
        std::printf("inline constexpr Named %s_%s[] = {\n", word, row.name);
        for (const plusfx::Named& n : row.face.named)
            std::printf("    {%.17g, %s},\n", n.value, literal(n.name).c_str());
        std::printf("};\n");
    }
}

void printRow(const auto& row) {
    const plusfx::Face& f = row.face;
    const std::string named = f.named.empty() ? "{}" : std::string(word) + "_" + row.name;
    std::printf("    {%s, %.17g, %.17g, Rejected::%s, %s,\n", literal(row.name).c_str(),
                row.range.lower, row.range.upper, policy(row.rejected),
                literal(row.range.sentence).c_str());
    std::printf("     %s, %s, Unit::%s, %.17g, Kind::%s, %s, %s, %s, %s},\n",
                literal(f.symbol).c_str(), literal(f.label).c_str(), unit(f.unit), f.initial,
                kind(f.kind), f.logarithmic ? "true" : "false", f.rebuilds ? "true" : "false",
                f.startsBelow ? "true" : "false", named.c_str());
}

}  // namespace

int main() {
    printNamed();
    std::printf("inline constexpr Row %s[] = {\n", word);
    for (const auto& row : PLUSFX_CLASS_ROWS) printRow(row);
    std::printf("};\n");
    printAbout(PLUSFX_CLASS_ABOUT);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
