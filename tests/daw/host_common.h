// What the test hosts (claphost.cpp, vst3host.cpp) share: failing with a
// status and one line, the plugin's entry point found, 32-bit float WAV files
// read and written (the output appears whole or not at all), and the options
// of a render.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#ifdef PLUSFX_HOST_MACHO
#include "macho.h"
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

extern const char* const program;

[[noreturn]] void fail(int status, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", program, text.c_str());
    std::exit(status);
}

// The address of a plugin's entry point NAME: from a library the system
// loads or, in the Linux build, which links the stand-in host's Mach-O
// loader, from a macOS bundle's executable through that loader, which binds
// its imports itself (its slice for this machine, as macOS would load it).
void* entryPoint(const std::string& path, const char* name) {
#ifdef _WIN32
    HMODULE module = LoadLibraryA(path.c_str());
    return module ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
#else
#ifdef PLUSFX_HOST_MACHO
    if (plusfx::standin::macho_loader::isMachO(path)) {
        std::string symbol = "_", why;  // Mach-O names carry an underscore
        symbol += name;
        void* found = plusfx::standin::macho_loader::loadPlugin(path, symbol, &why);
        if (!found) fail(2, path + ": " + why);
        return found;
    }
#endif
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    return module ? dlsym(module, name) : nullptr;
#endif
}

// 32-bit float WAV files.

struct Audio {
    int rate = 48000;
    std::vector<std::vector<float>> channels;
};

std::uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24u; }
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

Audio readWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> raw((std::istreambuf_iterator<char>(in)), {});
    if (raw.size() < 12 || std::memcmp(raw.data(), "RIFF", 4) || std::memcmp(&raw[8], "WAVE", 4))
        fail(2, path + ": not a WAV file");
    Audio a;
    int count = 0;
    for (std::size_t at = 12; at + 8 <= raw.size();) {
        const std::uint32_t size = le32(&raw[at + 4]);
        const unsigned char* chunk = &raw[at + 8];
        if (size > raw.size() - at - 8) break;
        if (!std::memcmp(&raw[at], "fmt ", 4) && size >= 16) {
            if ((le16(chunk) != 3 && le16(chunk) != 0xfffe) || le16(chunk + 14) != 32)
                fail(2, path + ": not 32-bit float");
            count = le16(chunk + 2);
            a.rate = static_cast<int>(le32(chunk + 4));
        } else if (!std::memcmp(&raw[at], "data", 4) && count > 0) {
            const std::size_t frames = size / 4 / count;
            a.channels.assign(count, std::vector<float>(frames));
            for (std::size_t i = 0; i < frames; ++i)
                for (int c = 0; c < count; ++c)
                    std::memcpy(&a.channels[c][i], chunk + 4 * (i * count + c), 4);
        }
        at += 8 + size + (size & 1);
    }
    if (a.channels.empty()) fail(2, path + ": no float samples");
    return a;
}

void put32(std::string& s, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) s += static_cast<char>(v >> 8 * k & 0xff);
}

void writeWav(const std::string& path, const Audio& a) {
    const auto count = static_cast<std::uint32_t>(a.channels.size());
    const auto frames = static_cast<std::uint32_t>(a.channels[0].size());
    std::string s = "RIFF";
    put32(s, 36 + 4 * count * frames);
    s += "WAVEfmt ";
    put32(s, 16);
    put32(s, 3 | count << 16);
    put32(s, static_cast<std::uint32_t>(a.rate));
    put32(s, static_cast<std::uint32_t>(a.rate) * 4 * count);
    put32(s, 4 * count | 32u << 16);
    s += "data";
    put32(s, 4 * count * frames);
    for (std::uint32_t i = 0; i < frames; ++i)
        for (std::uint32_t c = 0; c < count; ++c) {
            std::uint32_t bits;
            std::memcpy(&bits, &a.channels[c][i], 4);
            put32(s, bits);
        }
    const std::string part = path + ".part";
    std::ofstream(part, std::ios::binary).write(s.data(), static_cast<std::streamsize>(s.size()));
#ifdef _WIN32
    const bool moved = MoveFileExA(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    const bool moved = std::rename(part.c_str(), path.c_str()) == 0;
#endif
    if (!moved) fail(2, "cannot write " + path);
}

// A parameter value at a sample offset of the whole render.
struct Setting {
    std::uint32_t offset;
    std::uint32_t index;
    double value;
};

// The options after "render PLUGIN [ID] IN OUT".
struct Options {
    double rate = 0;  // the input's when not given
    std::uint32_t block = 512;
    bool reload = false;
    bool inPlace = false;  // the plugin given the same buffers to read and write
    std::vector<Setting> starts, timed;
};

Options options(int argc, char** argv, int first) {
    Options o;
    for (int k = first; k < argc; ++k) {
        const std::string a = argv[k];
        const char* v = k + 1 < argc ? argv[k + 1] : "";
        unsigned offset = 0, index = 0;
        double value = 0;
        if (a == "--rate" && ++k)
            o.rate = std::atof(v);
        else if (a == "--block" && ++k)
            o.block = static_cast<std::uint32_t>(std::atoi(v));
        else if (a == "--reload")
            o.reload = true;
        else if (a == "--in-place")
            o.inPlace = true;
        else if (a == "--set" && ++k && std::sscanf(v, "%u=%lf", &index, &value) == 2)
            o.starts.push_back({0, index, value});
        else if (a == "--at" && ++k && std::sscanf(v, "%u:%u=%lf", &offset, &index, &value) == 3)
            o.timed.push_back({offset, index, value});
        else
            fail(2, "bad option " + a);
    }
    if (o.block == 0) fail(2, "bad block length");
    return o;
}

}  // namespace
