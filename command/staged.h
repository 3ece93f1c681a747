// Every file the command writes (rendered audio, statistics, pictures,
// tables) goes through one mechanism: it is written under a hidden temporary
// name beside its place and renamed into place only when complete, with the
// permissions and owner of the file it replaces. A failed or interrupted run
// leaves no half-written file and keeps what it would have replaced.
//
// Interrupts belong to the same scheme: SIGINT, SIGTERM and SIGHUP only note
// the signal, which the command's loops look at and stop on; a watcher thread
// ends the process (every temporary removed first) when the command does not
// stop by itself within a moment, as a read from a stalled pipe cannot.
#pragma once

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace pfx {

class Staged {
public:
    // Makes the temporary file (.NAME.plusfx-XXXXXX, NAME cut short where the
    // file system's longest name needs it) beside `path`, which must not be a
    // folder, a device or a pipe.
    explicit Staged(const std::filesystem::path& path);
    ~Staged();  // removes the temporary file unless commit() succeeded
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The temporary file's descriptor, for a library that writes it (and
    // seeks in it) by itself; every byte written through write() or
    // stream() is checked here.
    int fd() const { return fd_; }
    // Writes all of `text`; a failure throws with the system's reason.
    void write(const std::string& text);
    // Asks the file system for `bytes` of room at once, for a file whose
    // size is known ahead: one allocation instead of one per page written
    // takes a quarter off the writes. The file's size stays as written. Where
    // the room cannot be had (a full disk) nothing is said: the writes then
    // fail as they would have. Room the file does not fill (a header that
    // promised more) is given back when it is closed.
    void reserve(std::int64_t bytes);
    // A stream over the temporary file for a library that takes a FILE*:
    // its writes are counted and their failures kept for close().
    std::FILE* stream();
    // Closes the temporary file: a write that failed on the way, a close
    // that fails, or a file shorter than what was written through write()
    // and stream() throws.
    void close();
    // close(), then renames the temporary file to the path.
    void commit();

    // What failed first on a write or a close, and how.
    std::string failure(const std::string& reason) const;

private:
    // Writes what the descriptor takes of `size` bytes, counting them; the
    // errno that stopped it in `error`. Returns how many were written.
    std::size_t writeAll(const char* data, std::size_t size, int& error);
    static ssize_t streamWrite(void* self, const char* data, std::size_t size);
    static int streamClose(void* self);

    std::filesystem::path path_;
    std::string temp_;
    int fd_ = -1;
    std::FILE* stream_ = nullptr;
    bool streamClosed_ = false;
    long long written_ = 0;  // through write() and stream()
    std::int64_t reserved_ = 0;  // room asked for by reserve()
    int error_ = 0;          // the first errno of a write through stream()
    bool done_ = false;
};

// A file the command reads, and what it is to the command ("the input
// file", "the score"), for the error line.
struct ReadFile {
    std::filesystem::path path;
    std::string role;
};

// Refuses, before anything is written, an output that is a folder, a device
// or a pipe, one that is a file the command reads (through a link or a
// second name too), and two outputs that are one file.
void checkOutputs(const std::vector<std::filesystem::path>& outputs,
                  const std::vector<ReadFile>& reads);

// Commits every file, or none when any cannot be closed complete: a picture
// and its table are one result.
void commitAll(const std::vector<Staged*>& files);

// Standard output is the one file written as it goes: what it could not take
// is remembered here (the first reason) and makes the command fail at its end.
void writeStandardOutput(const std::string& text);
// Flushes standard output: the errno of the first write it could not take, or 0.
int finishStandardOutput();

// Call once at the start, before any thread runs: remembers the umask that
// new files get their permissions from, and installs the handlers.
void catchInterrupts();

// The signal that interrupted the command, or 0. The flag for loops that wait
// (a ring of blocks) to look at.
const std::atomic<int>& interruptFlag();
inline int interruptSignal() { return interruptFlag().load(); }

// Thrown where work stops for an interrupt.
struct Interrupted {};
inline void stopIfInterrupted() {
    if (interruptSignal() != 0) throw Interrupted{};
}

// The command has finished its work: the watcher no longer ends the process.
// When the watcher is ending it already, waits for that end (the watcher
// has said what there is to say).
void settleInterrupt();

// Removes every temporary file of the files under way; for a process that
// ends at once (a library's fatal error).
void removeStagedFiles();

}  // namespace pfx
