#include "description.h"

#include "class_rows.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace plusfx::docgen {
namespace {

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::optional<double> parseNumber(const std::string& text) {
    double v = 0;
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, v);
    if (r.ec != std::errc() || r.ptr != end || !std::isfinite(v)) return std::nullopt;
    return v;
}

struct Reader {
    std::string where;
    [[noreturn]] void fail(const std::string& why) const {
        throw std::runtime_error(where + ": " + why);
    }
    double numberOf(const std::string& text) const {
        const auto v = parseNumber(text);
        if (!v) fail("'" + text + "' is not a number");
        return *v;
    }
};

void setMessageKey(MessageText& m, const std::string& key, const std::string& value,
                   const Reader& r) {
    if (key == "says")
        m.says = value;
    else if (key == "arg")
        m.arg = value;
    else if (key == "examples")
        m.examples = words(value);
    else if (key == "like")
        m.like = value;
    else if (key == "inert")
        m.inert = value == "yes";
    else if (key == "unit" || key == "range" || key == "default" || key == "beyond")
        r.fail("the " + key + " of '" + m.name + "' is the class's own: its rows give it");
    else
        r.fail("unknown key '" + key + "' in a message");
}

// A default as the documents write it: "off" when the class starts below
// the range, a fraction whose decimals run long as the fraction ("13/14"),
// else the number.
std::string defaultText(const class_rows::Row& row) {
    if (row.startsBelow) return "off";
    const std::string decimal = number(row.initial);
    if (decimal.size() <= 8) return decimal;
    for (int d = 2; d <= 64; ++d) {
        const double n = std::round(row.initial * d);
        if (n / d == row.initial) return number(n) + "/" + std::to_string(d);
    }
    return decimal;
}

// What a parameter message's row says: its range, unit, what a value beyond
// the range does and its default.
void takeRow(MessageText& m, const class_rows::Row& row) {
    m.low = row.lower;
    m.high = row.upper;
    m.unit = class_rows::unitText(row.unit);
    m.beyond = row.rejected == class_rows::Rejected::clamped ? Beyond::Clamped : Beyond::Ignored;
    m.defaultText = defaultText(row);
    if (!row.startsBelow) m.defaultValue = row.initial;
}

void setClassKey(Description& d, const std::string& key, const std::string& value,
                 const Reader& r) {
    if (key == "digest")
        d.digest = value;
    else if (key == "description")
        d.description = value;
    else if (key == "source")
        d.sources.push_back(value);
    else if (key == "note")
        d.notes.push_back(value);
    else if (key == "max-note")
        d.maxNotes.push_back(value);
    else if (key == "pd-note")
        d.pdNotes.push_back(value);
    else if (key == "start")
        d.start = value;
    else if (key == "hear-through")
        d.hearThrough = value;
    else
        r.fail("unknown key '" + key + "'");
}

}  // namespace

const MessageText* Description::message(const std::string& name) const {
    for (const auto& m : messages)
        if (m.name == name) return &m;
    return nullptr;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::optional<std::vector<double>> numbers(const std::vector<std::string>& ws) {
    std::vector<double> out;
    for (const auto& w : ws) {
        const auto v = parseNumber(w);
        if (!v) return std::nullopt;
        out.push_back(*v);
    }
    return out;
}

std::string number(double v) {
    char buffer[32];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, r.ptr);
}

std::string rangeText(const MessageText& m) {
    std::string text = number(*m.low) + " to " + number(*m.high);
    if (!m.unit.empty()) text += (m.unit == "%" ? "" : " ") + m.unit;
    return text;
}

Description readDescription(const std::string& path, const std::string& className) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(path + ": cannot be read");
    Description d;
    d.className = className;
    MessageText* current = nullptr;
    int lineNumber = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNumber;
        const Reader r{path + ":" + std::to_string(lineNumber)};
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("message ", 0) == 0) {
            const std::string name = trim(line.substr(8));
            if (name.empty() || name.find(' ') != std::string::npos)
                r.fail("a message has one name");
            if (d.message(name)) r.fail("'" + name + "' is described twice");
            current = &d.messages.emplace_back();
            current->name = name;
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) r.fail("expected 'key: value' or 'message NAME'");
        const std::string key = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
        if (current)
            setMessageKey(*current, key, value, r);
        else
            setClassKey(d, key, value, r);
    }
    if (d.digest.empty() || d.description.empty())
        throw std::runtime_error(path + ": needs a digest and a description");
    for (const class_rows::Row& row : class_rows::rowsOf(className))
        for (auto& m : d.messages)
            if (m.name == row.message) takeRow(m, row);
    for (const auto& m : d.messages) {
        if (m.isParameter() && m.says.empty())
            throw std::runtime_error(path + ": " + m.name + " needs says");
        if (m.isParameter() && m.examples.empty())
            throw std::runtime_error(path + ": " + m.name + " needs example values");
    }
    return d;
}

}  // namespace plusfx::docgen
