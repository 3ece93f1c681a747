#include "harness.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace harness {

int runProgram(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return 127;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 127;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::unique_ptr<standin::Instance> make(const std::string& className) {
    std::string error;
    if (!standin::loadClass(className, PLUSFX_BUNDLE_DIR, &error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    auto x = standin::Instance::create(className, &error);
    if (!x) ADD_FAILURE() << error;
    return x;
}

std::vector<Signal> render(standin::Instance& x, const std::vector<Signal>& in,
                           const std::vector<long>& sizes) {
    const std::size_t length = in.empty() ? 0 : in[0].size();
    std::vector<Signal> out(x.signalOutlets(), Signal(length, 0.0));
    std::vector<const double*> ip(in.size());
    std::vector<double*> op(out.size());
    std::size_t at = 0, turn = 0;
    while (at < length) {
        const long n = std::min<long>(sizes[turn++ % sizes.size()], static_cast<long>(length - at));
        for (std::size_t k = 0; k < in.size(); ++k) ip[k] = in[k].data() + at;
        for (std::size_t k = 0; k < out.size(); ++k) op[k] = out[k].data() + at;
        x.perform(ip.data(), op.data(), n);
        at += static_cast<std::size_t>(std::max<long>(n, 0));
    }
    return out;
}

std::vector<Signal> run(standin::Instance& x, Chain chain, double sampleRate,
                        const std::vector<Signal>& in, const std::vector<long>& sizes) {
    x.dsp(chain, sampleRate, *std::max_element(sizes.begin(), sizes.end()));
    return render(x, in, sizes);
}

namespace {
std::vector<std::string> lines(bool error) {
    std::vector<std::string> result;
    for (const auto& l : standin::takeConsole())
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
