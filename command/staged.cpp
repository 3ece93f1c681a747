#include "staged.h"

#include "actions.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

namespace plusfx::command {

namespace fs = std::filesystem;

namespace {

// The umask new files get their permissions from, read once before any
// thread runs.
const mode_t umaskBits = [] {
    const mode_t bits = umask(022);
    umask(bits);
    return bits;
}();

std::string why(int error) { return std::strerror(error); }

// The hidden temporary beside a file: ".NAME.plusfx-XXXXXX", with NAME cut
// short (at a character boundary) where the whole would pass the longest
// name the folder's file system takes, so that any name a file may have gets
// a temporary.
std::string temporaryName(const fs::path& folder, std::string name) {
    constexpr std::string_view tail = ".plusfx-XXXXXX";
    const long longest = pathconf(folder.c_str(), _PC_NAME_MAX);
    const std::size_t room =
        (longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX) - tail.size() - 1;
    if (name.size() > room) {
        name.resize(room);
        while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80)
            name.pop_back();
        if (!name.empty() && static_cast<unsigned char>(name.back()) >= 0xC0) name.pop_back();
    }
    return "." + name + std::string(tail);
}

// A new file gets the permissions the umask leaves; one that replaces a file
// gets that file's permission bits, and its owner and group where the
// process may give them (else the group alone, else neither).
void takePermissions(int fd, const fs::path& path) {
    struct stat old {};
    if (stat(path.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) {
        fchmod(fd, 0666 & ~umaskBits);
        return;
    }
    if (fchown(fd, old.st_uid, old.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        // Neither owner nor group could be given: the file is the user's.
    }
    fchmod(fd, old.st_mode & 07777);
}

// The temporary files under way. A rename and forgetting its temporary are
// one step under the lock, so that the watcher, which removes every
// temporary and ends the process, never removes a finished file's name.
std::mutex stagedMutex;
std::set<std::string> temporaries;

void forget(const std::string& temp) {
    std::lock_guard lock(stagedMutex);
    temporaries.erase(temp);
}

// With the lock held.
void removeTemporaries() {
    for (const std::string& temp : temporaries) unlink(temp.c_str());
    temporaries.clear();
}

}  // namespace

void removeStagedFiles() {
    std::lock_guard lock(stagedMutex);
    removeTemporaries();
}

void exitWithoutTemporaries(int status, std::string_view line) {
    std::lock_guard lock(stagedMutex);
    removeTemporaries();
    const std::string text =
        (isatty(STDERR_FILENO) == 1 ? "\r\033[Kplusfx: " : "plusfx: ") + std::string(line) + "\n";
    if (::write(STDERR_FILENO, text.data(), text.size()) < 0) {
        // Nobody reads standard error: the exit status says it.
    }
    std::_Exit(status);
}

// ---------------------------------------------------------------------------

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The standard stream (1 or 2) that is the file `st`, or -1.
int standardStreamOf(const struct stat& st) {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO})
        if (struct stat s{}; fstat(fd, &s) == 0 && sameFile(s, st)) return fd;
    return -1;
}

// A descriptor to write the stream `place` in place: a copy of the standard
// stream it is, or the device or pipe opened. A pipe nobody reads is refused
// rather than waited on.
int openInPlace(const fs::path& path, const OutputPlace& place) {
    if (const int stream = standardStreamOf(place.st); stream >= 0)
        return fcntl(stream, F_DUPFD_CLOEXEC, 0);
    const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENXIO)
        throw Failure("cannot write " + path.string() + ": nobody reads the pipe");
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

OutputPlace placeOutput(const fs::path& path) {
    const std::string name = path.string();
    if (isStandardInput(path))
        throw Failure(
            "- is standard input, not an output; name the output file (./- for one named -)");
    OutputPlace place;
    place.file = path;
    struct stat link {};
    if (lstat(path.c_str(), &link) != 0) return place;  // a new file
    if (stat(path.c_str(), &place.st) != 0)
        throw Failure(name + " is a link to " +
                      (errno == ENOENT ? std::string("nothing") : why(errno)) +
                      "; name the file itself");
    const mode_t type = place.st.st_mode & S_IFMT;
    if (type == S_IFDIR) throw Failure(name + " is a folder");
    if (standardStreamOf(place.st) >= 0 || type == S_IFCHR || type == S_IFIFO) {
        place.kind = OutputPlace::Kind::Stream;
        return place;
    }
    if (type != S_IFREG) throw Failure(name + " is not a regular file");
    if (access(path.c_str(), W_OK) != 0)
        throw Failure("cannot write " + name + ": " +
                      (errno == EACCES ? std::string("the file is write-protected") : why(errno)));
    place.kind = OutputPlace::Kind::Replace;
    if (S_ISLNK(link.st_mode)) {
        // The file the link leads to is replaced; the link stays as it is.
        char* real = realpath(path.c_str(), nullptr);
        if (!real) throw Failure("cannot write " + name + ": " + why(errno));
        place.file = real;
        std::free(real);
    }
    return place;
}

Staged::Staged(const fs::path& path) : path_(path) {
    const OutputPlace place = placeOutput(path);
    file_ = place.file;
    if (place.kind == OutputPlace::Kind::Stream) {
        inPlace_ = true;
        fd_ = openInPlace(path, place);
        if (fd_ < 0) throw Failure(failure(why(errno)));
        return;
    }
    const fs::path folder = file_.has_parent_path() ? file_.parent_path() : fs::path(".");
    std::string temp = (folder / temporaryName(folder, file_.filename().string())).string();
    {
        // Made and tracked in one step, so that the watcher never ends the
        // process between the two and leaves the file behind.
        std::lock_guard lock(stagedMutex);
        fd_ = mkostemp(temp.data(), O_CLOEXEC);
        if (fd_ < 0) throw Failure(failure(why(errno)));
        temporaries.insert(temp);
    }
    temp_ = temp;
    takePermissions(fd_, file_);
}

Staged::~Staged() {
    if (done_) return;
    if (stream_ && !streamClosed_) std::fclose(stream_);
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        forget(temp_);
    }
}

std::string Staged::failure(const std::string& reason) const {
    return "cannot write " + path_.string() + ": " + reason;
}

std::size_t Staged::writeAll(const char* data, std::size_t size, int& error) {
    std::size_t at = 0;
    while (at < size) {
        const ssize_t n = ::write(fd_, data + at, size - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        at += static_cast<std::size_t>(n);
        written_ += n;
    }
    return at;
}

void Staged::reserve(std::int64_t bytes) {
#ifdef FALLOC_FL_KEEP_SIZE
    if (bytes <= 0 || inPlace_) return;
    reserved_ = bytes;  // part of it may be had even where the call fails
    if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, bytes) != 0) {
        // No room, or a file system without preallocation: the writes decide.
    }
#else
    (void)bytes;
#endif
}

void Staged::write(const std::string& text) {
    int error = 0;
    writeAll(text.data(), text.size(), error);
    if (error) throw Failure(failure(why(error)));
}

ssize_t Staged::streamWrite(void* self, const char* data, std::size_t size) {
    auto& s = *static_cast<Staged*>(self);
    int error = 0;
    const std::size_t at = s.writeAll(data, size, error);
    if (!error) return static_cast<ssize_t>(size);
    if (!s.error_) s.error_ = error;
    return at > 0 ? static_cast<ssize_t>(at) : -1;
}

int Staged::streamClose(void* self) {
    static_cast<Staged*>(self)->streamClosed_ = true;
    return 0;
}

std::FILE* Staged::stream() {
    if (!stream_) {
        stream_ = fopencookie(this, "w",
                              cookie_io_functions_t{nullptr, streamWrite, nullptr, streamClose});
        if (!stream_) throw Failure(failure(why(errno)));
    }
    return stream_;
}

void Staged::close() {
    if (stream_ && !streamClosed_ && std::fclose(stream_) != 0 && !error_)
        error_ = errno ? errno : EIO;
    if (error_) throw Failure(failure(why(error_)));
    struct stat st {};
    if (fstat(fd_, &st) != 0) throw Failure(failure(why(errno)));
    if (inPlace_) {
        // A stream keeps what it took: nothing to measure or to cut.
        if (::close(std::exchange(fd_, -1)) != 0) throw Failure(failure(why(errno)));
        return;
    }
    if (st.st_size < written_) throw Failure(failure("the file system kept only part of it"));
    // Cutting a file at its own size frees what lies past its end.
    if (st.st_size < reserved_ && ftruncate(fd_, st.st_size) != 0) {
        // The room stays taken until the file is removed; its bytes are whole.
    }
    if (::close(std::exchange(fd_, -1)) != 0) throw Failure(failure(why(errno)));
}

void Staged::commit() {
    if (fd_ >= 0) close();
    if (inPlace_) {
        done_ = true;
        return;
    }
    std::lock_guard lock(stagedMutex);
    if (rename(temp_.c_str(), file_.c_str()) != 0) throw Failure(failure(why(errno)));
    temporaries.erase(temp_);
    done_ = true;
}

std::string readName(const fs::path& path) {
    return isStandardInput(path) ? "standard input" : path.string();
}

bool identifyRead(const fs::path& path, struct stat& st) {
    return isStandardInput(path) ? fstat(STDIN_FILENO, &st) == 0 : stat(path.c_str(), &st) == 0;
}

namespace {

// Where a file of this name would be: its folder through links, and its name.
fs::path placeOf(const fs::path& path) {
    std::error_code ec;
    const fs::path whole = fs::absolute(path, ec);
    if (ec) return path.lexically_normal();
    const fs::path folder = fs::weakly_canonical(whole.parent_path(), ec);
    return ec ? whole.lexically_normal() : folder / whole.filename();
}

// Standard input is one stream: it cannot be read as two files.
void checkStandardInputOnce(const std::vector<ReadFile>& reads) {
    const ReadFile* first = nullptr;
    for (const ReadFile& r : reads) {
        if (!isStandardInput(r.path)) continue;
        if (first)
            throw UsageError("standard input (-) is named as " + first->role + " and as " + r.role +
                             "; it can be read only once");
        first = &r;
    }
}

}  // namespace

void checkOutputs(const std::vector<fs::path>& outputs, const std::vector<ReadFile>& reads) {
    checkStandardInputOnce(reads);
    using Id = std::pair<dev_t, ino_t>;
    std::map<Id, const ReadFile*> read;
    for (const ReadFile& r : reads)
        if (struct stat st{}; identifyRead(r.path, st)) read.emplace(Id{st.st_dev, st.st_ino}, &r);
    std::map<Id, fs::path> written;
    std::map<fs::path, fs::path> places;  // where each output goes, and its name
    auto twice = [](const fs::path& out, const fs::path& earlier) {
        return Failure((earlier == out
                            ? out.string() + " is named for two outputs"
                            : out.string() + " and " + earlier.string() + " are one file") +
                       "; give every output a name of its own");
    };
    for (const fs::path& out : outputs) {
        const OutputPlace place = placeOutput(out);
        // An output that is not there yet is none of the files read, which are.
        if (place.kind != OutputPlace::Kind::New) {
            const Id id{place.st.st_dev, place.st.st_ino};
            if (const auto r = read.find(id); r != read.end())
                throw Failure(out.string() + " is " + r->second->role +
                              (r->second->path == out ? std::string()
                               : isStandardInput(r->second->path)
                                   ? " (standard input)"
                                   : " " + r->second->path.string()) +
                              "; choose another output");
            // A device takes any number of outputs (/dev/null); a file one.
            if (S_ISCHR(place.st.st_mode)) continue;
            if (const auto [at, fresh] = written.emplace(id, out); !fresh)
                throw twice(out, at->second);
        }
        if (const auto [at, fresh] = places.emplace(placeOf(place.file), out); !fresh)
            throw twice(out, at->second);
    }
}

namespace {
std::atomic<int> standardOutputError{0};

void noteStandardOutputError() {
    int none = 0;
    standardOutputError.compare_exchange_strong(none, errno ? errno : EIO);
}
}  // namespace

void writeStandardOutput(const std::string& text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        noteStandardOutputError();
}

int finishStandardOutput() {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) noteStandardOutputError();
    return standardOutputError.load();
}

void commitAll(const std::vector<Staged*>& files) {
    for (Staged* f : files) f->close();
    stopIfInterrupted();
    for (Staged* f : files) f->commit();
}

}  // namespace plusfx::command
