#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace harness {

std::vector<std::string> words(const std::string& list) {
    std::vector<std::string> found;
    std::istringstream in(list);
    for (std::string w; in >> w;) found.push_back(w);
    return found;
}

std::vector<std::string> Outcome::errLines() const {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

Child startProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::filesystem::path& cwd, const Launch& how) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) ADD_FAILURE() << "pipe";
    if (how.unreadErr) {
        close(err[0]);
        err[0] = -1;
    }
    // Everything the child needs is made before the fork.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int toFile = how.out.empty() ? -1 : open(how.out.c_str(), O_WRONLY);
        dup2(toFile >= 0 ? toFile : out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        const int null = open(how.in.empty() ? "/dev/null" : how.in.c_str(), O_RDONLY);
        dup2(null, STDIN_FILENO);
        for (int fd : {out[0], out[1], err[0], err[1], null, toFile})
            if (fd >= 0) close(fd);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (how.cpuSeconds > 0) {
            const rlimit cpu{static_cast<rlim_t>(how.cpuSeconds),
                             static_cast<rlim_t>(how.cpuSeconds)};
            setrlimit(RLIMIT_CPU, &cpu);
        }
        for (const std::string& e : how.environment) putenv(const_cast<char*>(e.c_str()));
        if (how.before) how.before();
        execvp(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (!how.out.empty()) {
        close(out[0]);
        out[0] = -1;
    }
    return {pid, out[0], err[0]};
}

bool hasEnded(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

Outcome finish(Child c) {
    Outcome r;
    pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = (c.out >= 0) + (c.err >= 0);
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) continue;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[k]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[k].fd);
                fds[k].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    rusage usage{};
    while (wait4(c.pid, &status, 0, &usage) < 0)
        if (errno != EINTR) return r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.peakKib = usage.ru_maxrss;
    return r;
}

int runProgram(const std::string& program, const std::vector<std::string>& args) {
    const Outcome r = finish(startProgram(program, args, std::filesystem::current_path()));
    std::fputs(r.out.c_str(), stdout);
    std::fputs(r.err.c_str(), stderr);
    return r.status;
}

void InFolder::SetUp() {
    std::string t = (std::filesystem::temp_directory_path() / "plusfx-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir = t;
}

void InFolder::TearDown() { std::filesystem::remove_all(dir); }

namespace {
// The class's bundle: from the build's bundle folder, or, when the
// environment names a folder in PLUSFX_TEST_MAC_BUNDLES, the macOS bundle
// CLASS.mxo there (to run a class's tests against the shipped binary).
bool load(const std::string& className, std::string* error) {
    if (const char* mac = std::getenv("PLUSFX_TEST_MAC_BUNDLES"); mac && *mac)
        return plusfx::standin::loadBundle(std::filesystem::path(mac) / (className + ".mxo"), error)
            .has_value();
    return plusfx::standin::loadClass(className, PLUSFX_BUNDLE_DIR, error).has_value();
}
}  // namespace

std::unique_ptr<plusfx::standin::Instance> make(const std::string& className) {
    std::string error;
    if (!load(className, &error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    auto x = plusfx::standin::Instance::create(className, &error);
    if (!x) ADD_FAILURE() << error;
    return x;
}

std::vector<Signal> render(plusfx::standin::Instance& x, const std::vector<Signal>& in,
                           const std::vector<long>& sizes) {
    return plusfx::drive::run(x, in, plusfx::drive::Cycle(sizes));
}

std::vector<Signal> run(plusfx::standin::Instance& x, Chain chain, double sampleRate,
                        const std::vector<Signal>& in, const std::vector<long>& sizes) {
    x.dsp(chain, sampleRate, plusfx::drive::Cycle(sizes).longest());
    return render(x, in, sizes);
}

namespace {
std::vector<std::string> lines(bool error) {
    std::vector<std::string> result;
    for (const auto& l : plusfx::standin::takeConsole())
        if (l.error == error) result.push_back(l.text);
    return result;
}
}  // namespace

std::vector<std::string> errors() { return lines(true); }
std::vector<std::string> posts() { return lines(false); }

void expectSameBits(const Signal& a, const Signal& b, const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (bits(a[i]) != bits(b[i])) {
            ADD_FAILURE() << what << " differs first at sample " << i << ": " << a[i] << " vs "
                          << b[i];
            return;
        }
}

}  // namespace harness
