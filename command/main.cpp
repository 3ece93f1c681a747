// plusfx: renders audio files through a plusfx class loaded by the stand-in
// host, draws what it does, and describes a class's inlets, outlets and
// messages. This file parses the line and runs the command it names
// (options.cpp defines the line, commands.cpp the commands).

#include "actions.h"
#include "audio.h"
#include "commands.h"
#include "interrupts.h"
#include "options.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

using namespace plusfx::command;

// Runs the command the line names; every failure is one line and a status.
int run(CLI::App* render, const RenderOptions& o, CLI::App* plot, const PlotOptions& po,
        const ClassChoice& c) {
    try {
        if (render->parsed()) return renderCommand(render, o);
        if (plot->parsed()) return plotCommand(plot, po);
        return infoCommand(c);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "plusfx: %s (see plusfx --help)\n", printable(e.what()).c_str());
        return 2;
    } catch (const Interrupted&) {
        settleInterrupt();
        std::fprintf(stderr, "plusfx: interrupted\n");
        return 128 + interruptSignal();
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr,
                     "plusfx: out of memory; give shorter scores or block lists, or a higher "
                     "--max-memory\n");
        return 1;
    } catch (const std::exception& e) {
        // A Failure, or what a library threw (a file system call, say).
        std::fprintf(stderr, "plusfx: %s\n", printable(e.what()).c_str());
        return 1;
    }
}

// What standard output could not take (a full disk, a closed pipe) makes
// the command fail: its output is not all there.
int finishOutput(int status) {
    const int error = finishStandardOutput();
    std::cout.flush();
    if (error == 0 && std::cout.good()) return status;
    std::fprintf(stderr, "plusfx: cannot write to standard output: %s\n",
                 std::strerror(error ? error : EIO));
    return status == 0 ? 1 : status;
}

}  // namespace

int main(int argc, char** argv) {
    catchInterrupts();
    CLI::App app{
        "plusfx: renders audio files through the plusfx signal classes, as the host "
        "would run them in a patch."};
    app.require_subcommand(1);
    app.set_version_flag("--version",
                         "plusfx " PLUSFX_VERSION "\n" PLUSFX_COPYRIGHT
                         "\nReleased under the MIT licence (the LICENSE file), "
                         "without warranty.",
                         "Print the version and the licence and exit");
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return "plusfx: " + printable(e.what()) + " (see plusfx --help)\n";
    });
    RenderOptions o;
    PlotOptions po;
    ClassChoice infoClass;
    const std::string first = argc > 1 ? argv[1] : "-";
    auto* render = addRender(app, o, first == "render");
    auto* plot = addPlot(app, po, first == "plot");
    addInfo(app, infoClass, first == "info");

    // A first word that is no command is named, rather than only missed.
    if ((first.empty() || first.front() != '-') && first != "render" && first != "plot" &&
        first != "info") {
        std::fprintf(stderr,
                     "plusfx: %s is not a command: give render, plot or info (see plusfx --help)\n",
                     quoted(argv[1]).c_str());
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return finishOutput(app.exit(e) == 0 ? 0 : 2);
    }
    const int status = run(render, o, plot, po, infoClass);
    settleInterrupt();
    return finishOutput(status);
}

#if defined(__SANITIZE_ADDRESS__) && defined(PLUSFX_PLOT)
// PLplot's driver loader (libltdl) and the font libraries under its cairo
// devices keep caches for the life of the process, which the leak checker of
// a sanitizer build would report at exit. The checker asks the program for
// these when it starts, before the plot module is opened, so they live here.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libltdl.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\nleak:"
           "libplplot\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
