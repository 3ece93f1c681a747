// Prints the parameter rows of one class as entries of the generated
// class_rows.h: the class's own source is compiled in (PLUSFX_CLASS_SOURCE,
// its rows PLUSFX_CLASS_ROWS), so the table that the hosts, the command and
// the tests read is the class's, never a copy kept by hand.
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
        case plusfx::Rejected::ignored: return "ignored";
        case plusfx::Rejected::clamped: return "clamped";
        case plusfx::Rejected::kept: return "kept";
    }
    return "";
}

}  // namespace

int main() {
    for (const auto& row : PLUSFX_CLASS_ROWS)
        std::printf("    {\"%s\", %.17g, %.17g, Rejected::%s, %s},\n", row.name, row.range.lower,
                    row.range.upper, policy(row.rejected), literal(row.range.sentence).c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}
