// The stand-in host: a runtime that implements the host operations the plusfx
// classes call, loads their bundles, and builds and runs both DSP chains. The
// plusfx command and the tests drive the classes through this interface
// (the tests' own hooks into the host are in standin_testing.h).
//
// Message-thread operations (loading, creating, messages, building the chain)
// are safe to call from several threads at once; an instance's perform() runs
// on whichever thread calls it, as the audio thread would.
#pragma once

#include "../rates.h"
#include "host_api.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plusfx::standin {

// The two DSP chains: "dsp64" installs a perform64 routine, "dsp" (the older
// chain) a perform routine with an argument array. The classes name the same
// two in their skeleton (plusfx::Chain), which is compiled into each bundle
// with internal linkage and so is not shared with the host.
enum class Chain { Bits64, Older };

struct ConsoleLine {
    bool error;  // object_error (or the host's own complaint) rather than object_post
    std::string text;
    bool operator==(const ConsoleLine&) const = default;
};

// A registered handler as the class described it.
struct MethodInfo {
    std::string name;
    std::vector<short> codes;  // argument-type codes, without the closing 0
    bool hostOnly() const { return codes.size() == 1 && codes[0] == A_CANT; }
};

// What a class looks like from a patch.
struct ClassInfo {
    std::string name;
    long recordSize = 0;
    int signalInlets = 0;
    int signalOutlets = 0;
    int inlets = 0;  // every inlet, signal and float
    std::vector<std::string> inletMessages;  // per inlet: "float" or "ftN"
    std::vector<std::string> inletLabels;  // assist text per inlet ("" when none)
    std::vector<std::string> outletLabels;
    std::vector<MethodInfo> methods;  // in the order of registration
};

// Console lines are captured per thread (each thread one patch), and echoed to
// standard error as the host prints them when echo is on.
std::vector<ConsoleLine> takeConsole();  // this thread's lines since the last take
const std::vector<ConsoleLine>& console();  // this thread's lines, not cleared
void clearConsole();
void setConsoleEcho(bool on);  // process-wide; off by default

// Loads a bundle file and lets it register its class; returns the class's
// name, or nothing with a reason in *error. Loading the same file again
// returns the class it registered before. Besides the platform's own
// bundles, Linux builds load a macOS bundle (a .mxo folder, or the
// executable in its Contents/MacOS), running the slice for this machine.
std::optional<std::string> loadBundle(const std::filesystem::path& bundle, std::string* error);

// Loads the class NAME from the bundle NAME.so in the folder. A name must be
// a plain file name: no folder separators and not starting with a dot.
std::optional<std::string> loadClass(const std::string& name, const std::filesystem::path& folder,
                                     std::string* error);

// The class registered under NAME in the "box" namespace, described by
// creating and freeing one instance (so it only works when creation does).
std::optional<ClassInfo> describe(const std::string& name, std::string* error);

// Bytes in the sysmem blocks the classes hold, over the whole process.
std::size_t heldBytes();

// The sample rates a DSP build takes, in Hz (../rates.h).
constexpr double lowestRate = rates::lowest;
constexpr double highestRate = rates::highest;
constexpr bool rateAccepted(double hz) { return rates::accepted(hz); }

// One instance of a class, as a patch holds it.
class Instance {
public:
    // Creates an instance of a registered class; nothing, with a reason, when
    // the class is unknown or its creation routine returns no record (the host
    // then posts "CLASS: could not create object").
    static std::unique_ptr<Instance> create(const std::string& className, std::string* error);
    ~Instance();  // frees the instance: the class's free routine, then the record
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    const std::string& className() const;
    int signalInlets() const;
    int signalOutlets() const;
    int inlets() const;
    // The message an inlet sends a number as: "float" for a signal inlet, "ftN" for a float inlet.
    std::string inletMessage(int inlet) const;
    std::vector<MethodInfo> methods() const;
    long recordSize() const;

    // A number into an inlet (0 = leftmost). False, with a console line, when
    // the inlet does not exist or the class has no handler for it.
    bool number(int inlet, double value);
    // A named message with numeric arguments at the leftmost inlet. False,
    // with a console line, when the class does not know it, only the host may
    // send it, or the arguments do not fit its argument-type codes.
    bool message(std::string_view name, std::span<const double> args = {});
    bool message(std::string_view name, double value) {
        return message(name, std::span(&value, 1));
    }

    // The label "assist" writes for an inlet (kind 1) or outlet (kind 2), or
    // nothing when the class leaves the destination untouched.
    std::optional<std::string> assist(long kind, long index);

    // Builds the DSP chain for this instance, as the host does when audio is
    // switched on or the patch changes: "dsp64" or "dsp" with the sample rate
    // and the largest block length that perform() will be given. With inPlace,
    // each output vector is the same memory as the input vector of the same
    // number. A build replaces the routine installed before. A rate outside
    // rateAccepted() builds nothing and returns false, the instance as it was.
    bool dsp(Chain chain, double sampleRate, long maxBlock, bool inPlace = false);
    bool running() const;  // a routine is installed and the instance is in the chain

    // Runs the installed routine once on n samples: copies the inputs into the
    // host's vectors, calls the routine, copies the outputs. n may be zero or
    // negative (nothing is copied); it must not exceed the build's maxBlock.
    void perform(const double* const* in, double* const* out, long n);

    // The host's own sample vectors, for tests that look at what a routine
    // writes or leaves alone.
    double* inputVector(int k);
    double* outputVector(int k);
    // Runs the routine on the host's vectors as they stand.
    void performInPlace(long n);

    // The record the class allocated, for tests that inspect its fields.
    void* record() const;

    struct Data;

private:
    explicit Instance(std::unique_ptr<Data> d);
    std::unique_ptr<Data> d_;
};

}  // namespace plusfx::standin
