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

namespace pfx {

namespace fs = std::filesystem;

namespace {

mode_t umaskBits = 022;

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

// ---------------------------------------------------------------------------
// Interrupts: the handler notes the signal and wakes the watcher through a
// pipe (both safe in a handler).

std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);
int wake[2] = {-1, -1};
// 0 while the watcher may end the process, 1 once the command has settled,
// 2 once the watcher is ending it.
std::atomic<int> settled{0};

// How long the command has to stop by itself after a signal.
constexpr auto kGrace = std::chrono::seconds(2);

void onSignal(int signal) {
    const int saved = errno;
    int none = 0;
    if (caught.compare_exchange_strong(none, signal)) {
        const char byte = 1;
        if (::write(wake[1], &byte, 1) < 0) {
            // The watcher is gone: the loops still see the flag.
        }
    }
    errno = saved;
}

void watch() {
    char byte;
    while (read(wake[0], &byte, 1) < 0 && errno == EINTR) {
    }
    std::this_thread::sleep_for(kGrace);
    int open = 0;
    if (!settled.compare_exchange_strong(open, 2)) return;
    std::lock_guard lock(stagedMutex);
    removeTemporaries();
    const char* line =
        isatty(STDERR_FILENO) == 1 ? "\r\033[Kplusfx: interrupted\n" : "plusfx: interrupted\n";
    if (::write(STDERR_FILENO, line, std::strlen(line)) < 0) {
        // Nobody reads standard error: the exit status says it.
    }
    std::_Exit(128 + caught.load());
}

}  // namespace

void catchInterrupts() {
    umaskBits = umask(022);
    umask(umaskBits);
    if (pipe2(wake, O_CLOEXEC) == 0) std::thread(watch).detach();
    struct sigaction a {};
    a.sa_handler = onSignal;
    sigemptyset(&a.sa_mask);
    a.sa_flags = 0;  // no restart: a blocked read returns and the command sees the signal
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &a, nullptr);
    // A reader of standard error that goes away (a closed pipe) ends nothing:
    // the lines are lost, the work goes on.
    ::signal(SIGPIPE, SIG_IGN);
    // Past a file-size limit a write fails with an error instead of ending
    // the process.
    ::signal(SIGXFSZ, SIG_IGN);
}

const std::atomic<int>& interruptFlag() { return caught; }

void settleInterrupt() {
    int open = 0;
    if (settled.compare_exchange_strong(open, 1) || open == 1) return;
    for (;;) pause();
}

void removeStagedFiles() {
    std::lock_guard lock(stagedMutex);
    removeTemporaries();
}

// ---------------------------------------------------------------------------

Staged::Staged(const fs::path& path) : path_(path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) throw Failure(path.string() + " is a folder");
    // Renaming over a device or a pipe would replace it with a file.
    if (fs::exists(path, ec) && !fs::is_regular_file(path, ec))
        throw Failure(path.string() + " is not a regular file");
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string temp = (folder / temporaryName(folder, path.filename().string())).string();
    {
        // Made and tracked in one step, so that the watcher never ends the
        // process between the two and leaves the file behind.
        std::lock_guard lock(stagedMutex);
        fd_ = mkostemp(temp.data(), O_CLOEXEC);
        if (fd_ < 0) throw Failure(failure(why(errno)));
        temporaries.insert(temp);
    }
    temp_ = temp;
    takePermissions(fd_, path);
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
    if (bytes <= 0) return;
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
    if (st.st_size < written_) throw Failure(failure("the file system kept only part of it"));
    // Cutting a file at its own size frees what lies past its end.
    if (st.st_size < reserved_ && ftruncate(fd_, st.st_size) != 0) {
        // The room stays taken until the file is removed; its bytes are whole.
    }
    if (::close(std::exchange(fd_, -1)) != 0) throw Failure(failure(why(errno)));
}

void Staged::commit() {
    if (fd_ >= 0) close();
    std::lock_guard lock(stagedMutex);
    if (rename(temp_.c_str(), path_.c_str()) != 0) throw Failure(failure(why(errno)));
    temporaries.erase(temp_);
    done_ = true;
}

namespace {

// The file a path names, through links; false when there is none.
bool identify(const fs::path& path, struct stat& st) { return stat(path.c_str(), &st) == 0; }

// Where a file of this name would be: its folder through links, and its name.
fs::path placeOf(const fs::path& path) {
    std::error_code ec;
    const fs::path whole = fs::absolute(path, ec);
    if (ec) return path.lexically_normal();
    const fs::path folder = fs::weakly_canonical(whole.parent_path(), ec);
    return ec ? whole.lexically_normal() : folder / whole.filename();
}

}  // namespace

void checkOutputs(const std::vector<fs::path>& outputs, const std::vector<ReadFile>& reads) {
    using Id = std::pair<dev_t, ino_t>;
    std::map<Id, const ReadFile*> read;
    for (const ReadFile& r : reads)
        if (struct stat st {}; identify(r.path, st)) read.emplace(Id{st.st_dev, st.st_ino}, &r);
    std::map<Id, fs::path> written;
    std::map<fs::path, fs::path> places;  // where each output goes, and its name
    auto twice = [](const fs::path& out, const fs::path& earlier) {
        return Failure((earlier == out
                            ? out.string() + " is named for two outputs"
                            : out.string() + " and " + earlier.string() + " are one file") +
                       "; give every output a name of its own");
    };
    for (const fs::path& out : outputs) {
        std::error_code ec;
        if (fs::is_directory(out, ec)) throw Failure(out.string() + " is a folder");
        // An output that is not there yet is none of the files read, which are.
        if (struct stat st {}; identify(out, st)) {
            if (!S_ISREG(st.st_mode)) throw Failure(out.string() + " is not a regular file");
            const Id id{st.st_dev, st.st_ino};
            if (const auto r = read.find(id); r != read.end())
                throw Failure(
                    out.string() + " is " + r->second->role +
                    (r->second->path == out ? std::string() : " " + r->second->path.string()) +
                    "; choose another output");
            if (const auto [at, fresh] = written.emplace(id, out); !fresh)
                throw twice(out, at->second);
        }
        if (const auto [at, fresh] = places.emplace(placeOf(out), out); !fresh)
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

}  // namespace pfx
