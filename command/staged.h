// Every file the command writes (rendered audio, statistics, pictures,
// tables) goes through one mechanism: it is written under a hidden temporary
// name beside its place and renamed into place only when complete, with the
// permissions and owner of the file it replaces. A failed or interrupted run
// leaves no half-written file and keeps what it would have replaced.
//
// A name that is no regular file is never staged and renamed over: a
// character device (/dev/null, a terminal), a named pipe and the standard
// streams under any of their names (/dev/stdout, /proc/self/fd/2, or the
// file standard output was sent to) are written in place, as they go. A link
// to a file is followed: the file it leads to is replaced, the link stays.
#pragma once

#include "interrupts.h"

#include <sys/stat.h>

#include <cstdio>
#include <string_view>
#include <filesystem>
#include <string>
#include <vector>

namespace plusfx::command {

class Staged {
public:
    // Makes the temporary file (.NAME.plusfx-XXXXXX, NAME cut short where the
    // file system's longest name needs it) beside the file `path` names, or
    // opens `path` itself when it is written in place; refuses what
    // placeOutput() refuses.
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
    // close(), then renames the temporary file to the path (nothing more for
    // a file written in place).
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
    std::filesystem::path file_;  // where the temporary is renamed to
    bool inPlace_ = false;
    std::string temp_;
    int fd_ = -1;
    std::FILE* stream_ = nullptr;
    bool streamClosed_ = false;
    long long written_ = 0;  // through write() and stream()
    std::int64_t reserved_ = 0;  // room asked for by reserve()
    int error_ = 0;  // the first errno of a write through stream()
    bool done_ = false;
};

// How an output is written: staged and renamed to `file` (new, or replacing
// a regular file), or written in place (a stream).
struct OutputPlace {
    enum class Kind { New, Replace, Stream } kind = Kind::New;
    std::filesystem::path file;  // the name given, or the file a link leads to
    struct stat st {};  // what is there now, for Replace and Stream
};
// Where `path` is written. Refuses a folder, a block device, a socket, a
// link that leads nowhere, a named pipe nobody reads, and a file the user
// may not write (as cp does: a write-protected file is not replaced).
OutputPlace placeOutput(const std::filesystem::path& path);

// "-" names standard input wherever the command reads a file.
inline bool isStandardInput(const std::filesystem::path& path) { return path == "-"; }
// The name of a file read, for a message: "standard input" for "-".
std::string readName(const std::filesystem::path& path);
// The file a read name is, through links and through the descriptor of
// standard input; false when there is none.
bool identifyRead(const std::filesystem::path& path, struct stat& st);

// A file the command reads, and what it is to the command ("the input
// file", "the score"), for the error line.
struct ReadFile {
    std::filesystem::path path;
    std::string role;
};

// Refuses, before anything is written, an output placeOutput() refuses, one
// that is a file the command reads (through a link, a second name or
// standard input too), and two outputs that are one file; and standard input
// named for two reads.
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

// Removes every temporary file of the files under way; for a process that
// ends at once (a library's fatal error).
void removeStagedFiles();
// Removes them, says `line` ("plusfx: LINE") and ends the process with
// `status`; for the interrupt watcher.
[[noreturn]] void exitWithoutTemporaries(int status, std::string_view line);

}  // namespace plusfx::command
