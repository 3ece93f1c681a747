// Fuzz target for the Mach-O loader's reading of a file: the universal
// header, the slice header and load commands, the code signature's
// structure, the export trie, and the rebase and bind opcode streams applied
// to a mapped image, all as load() does them but for running the code and
// comparing the signature's hashes (which no fuzzer forges). Seeds:
// fuzz/macho_seeds.py.
//
// Invariants: every input is accepted or refused with one line of printable
// text; the sanitizers catch any read or write outside the file or the image.
#include "macho.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto refusal = plusfx::standin::macho_loader::inspect({data, size});
    if (!refusal) return 0;
    for (const char c : *refusal)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            std::fprintf(stderr, "the loader's refusal is not one line of text: %s\n",
                         refusal->c_str());
            std::abort();
        }
    return 0;
}
