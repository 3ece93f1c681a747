#include "staged.h"

#include "actions.h"
#include "audio.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace pfx {

namespace {

// The temporary name of the staged file open now, for the signal handler:
// one at a time, written before the handler can see it.
char current[4096] = "";
volatile sig_atomic_t haveCurrent = 0;

void onSignal(int signal) {
    if (haveCurrent) unlink(current);
    _exit(128 + signal);
}

}  // namespace

Staged::Staged(const std::filesystem::path& path) : path_(path) {
    checkOutputPath(path, nullptr);
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string hidden = ".";
    hidden += path.filename().string();
    hidden += ".plusfx-XXXXXX";
    std::string name = (folder / hidden).string();
    if (name.size() >= sizeof current) throw Failure("the path " + path.string() + " is too long");
    const int fd = mkstemp(name.data());
    if (fd < 0)
        throw Failure("cannot write " + path.string() + ": " + std::strerror(errno));
    // The finished file gets the permissions a newly made file would.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    temp_ = name;
    haveCurrent = 0;
    std::memcpy(current, name.c_str(), name.size() + 1);
    haveCurrent = 1;
}

Staged::~Staged() {
    haveCurrent = 0;
    if (!done_) {
        std::error_code ec;
        std::filesystem::remove(temp_, ec);
    }
}

void Staged::commit() {
    std::error_code ec;
    std::filesystem::rename(temp_, path_, ec);
    if (ec) throw Failure("cannot write " + path_.string() + ": " + ec.message());
    done_ = true;
    haveCurrent = 0;
}

void Staged::removeCurrent() {
    if (haveCurrent) unlink(current);
}

void removeStagedOnInterrupt() {
    struct sigaction a {};
    a.sa_handler = onSignal;
    sigemptyset(&a.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &a, nullptr);
}

}  // namespace pfx
