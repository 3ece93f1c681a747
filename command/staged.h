// A file written under a hidden temporary name beside its place and renamed
// into place only when complete, for the pictures, tables and statistics the
// command writes: a failed or interrupted run leaves no half-written file.
#pragma once

#include <filesystem>

namespace pfx {

class Staged {
public:
    // Makes the temporary file (.NAME.plusfx-XXXXXX) beside `path`, which
    // must not be a folder or a device.
    explicit Staged(const std::filesystem::path& path);
    ~Staged();  // removes the temporary file unless commit() succeeded
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

    const std::filesystem::path& temporary() const { return temp_; }
    void commit();  // renames the temporary file to the path

    // Removes the temporary file of the staged file open now, if any; safe in
    // a signal handler.
    static void removeCurrent();

private:
    std::filesystem::path path_, temp_;
    bool done_ = false;
};

// SIGINT, SIGTERM and SIGHUP remove the staged file's temporary and end the
// process with 128 + the signal, for commands that do not poll for them.
void removeStagedOnInterrupt();

}  // namespace pfx
