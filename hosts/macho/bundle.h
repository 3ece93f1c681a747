// A macOS bundle's files as the loader and the signer see them: each read
// only when it is a regular file of bounded size, and the resource seal
// (Contents/_CodeSignature/CodeResources) that binds every file of the
// bundle besides its executable, its Info.plist and its PkgInfo: written
// from the files by the signer, checked against them by the loader.
#pragma once

#include "macho_format.h"

#include <filesystem>
#include <vector>

namespace plusfx::macho {

// The most a bundle's file may hold: an executable, and any other file (a
// property list, a resource).
constexpr std::uint64_t largestExecutable = 256ull << 20;
constexpr std::uint64_t largestFile = 16ull << 20;

// The bytes of `file` when it is a regular file (not a link, a device, a
// pipe or a folder) of at most `limit` bytes; otherwise nothing, with the
// reason in `why` ("no such file" when there is none).
std::optional<std::vector<std::uint8_t>> readRegular(const std::filesystem::path& file,
                                                     std::uint64_t limit, std::string* why);

using Digest1 = std::array<std::uint8_t, 20>;
Digest1 sha1(std::span<const std::uint8_t> data);

// The resource seal of the bundle whose Contents folder is `contents` and
// whose executable is MacOS/`executable`: `rules` (a CodeResources with
// empty "files" and "files2") with every sealed file's hashes filled in, as
// codesign writes it. Nothing, with the reason, when the bundle holds what
// the seal cannot bind (a link, nested code, a file at the top of Contents).
std::optional<std::string> resourceSeal(const std::filesystem::path& contents,
                                        std::string_view executable, std::string_view rules,
                                        std::string* why);

// Checks the bundle against its seal `seal` (or, for a bundle without one,
// that it holds nothing to seal): the reason it fails ("Contents/X ..."),
// or nothing.
std::optional<std::string> checkResources(const std::filesystem::path& contents,
                                          std::string_view executable,
                                          const std::optional<std::vector<std::uint8_t>>& seal);

}  // namespace plusfx::macho
