// What a class tells about itself when the stand-in host loads it and a probe
// drives it: inlets, outlets and labels, the messages it registers, and for
// each parameter the sentence it posts beyond its range and what it does
// there. examine() checks a description against all of it.
#pragma once

#include "description.h"
#include "standin.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace plusfx::docgen {

struct MessageFacts {
    MessageText text;  // its description
    std::string name;
    int inlet = 0;  // the inlet a number takes to reach it (0: by name)
    std::vector<std::string> sentences;  // error sentences beyond the range
    std::vector<std::string> posts;  // plain console lines it posts
    bool whole = false;  // the class drops a number's fraction
};

struct Facts {
    standin::ClassInfo info;
    bool resetsAtDsp = false;  // a DSP build returns the parameters to their defaults
    std::vector<MessageFacts> messages;  // in the order of registration, host-only ones left out
    const MessageFacts* message(const std::string& name) const;
};

// The description and the class disagree.
struct Mismatch : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Probes the registered class (loaded already) against its description; throws
// Mismatch at the first disagreement.
Facts examine(const Description& d);

// A message box's text split at its commas into messages: "ft1 2, attack 5".
std::vector<std::vector<std::string>> splitMessages(const std::string& text);

}  // namespace plusfx::docgen
