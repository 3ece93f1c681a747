#include "audio.h"

#include "actions.h"
#include "convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>
#include <set>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace plusfx::command {

namespace {

// A file whose header promises more audio than it holds: libsndfile reads
// what is there and notes the shortfall in its log as "N (should be M)" on a
// size field of the header (the data chunk of WAV, the sound chunk or the
// whole form of AIFF, the data size of AU, the riff size of W64 and RF64).
// Streaming writers that leave a size at 0 or at its largest value are not
// short.
bool truncated(SNDFILE* f) {
    constexpr std::array<std::string_view, 8> sizeFields{"data", "SSND",      "FORM",      "RIFF",
                                                         "riff", "Data Size", "Riff size", "RF64"};
    std::array<char, 16384> log{};
    sf_command(f, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size() - 1));
    std::string_view text(log.data());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        auto line = text.substr(at, end - at);
        at = end + 1;
        line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
        const auto colon = line.find(" :");
        const auto should = line.find("(should be ");
        if (colon == std::string_view::npos || should == std::string_view::npos) continue;
        auto field = line.substr(0, colon);
        field.remove_suffix(field.size() - std::min(field.find_last_not_of(' ') + 1, field.size()));
        if (std::find(sizeFields.begin(), sizeFields.end(), field) == sizeFields.end()) continue;
        const double declared =
            std::strtod(std::string(line.substr(colon + 2, should - colon - 2)).c_str(), nullptr);
        const double actual = std::strtod(std::string(line.substr(should + 11)).c_str(), nullptr);
        if (declared > actual && declared != 0 && declared < 4294967040.0) return true;
    }
    return false;
}

// Whether an AIFF file's COMM chunk gives a rate that is a number (its
// 80-bit float's exponent not all ones): libsndfile turns a rate that is not
// into some large whole number of Hz. True for anything it cannot read.
bool aiffRateIsFinite(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char form[12];
    if (!in.read(reinterpret_cast<char*>(form), 12)) return true;
    for (int chunk = 0; chunk < 64; ++chunk) {
        unsigned char head[8];
        if (!in.read(reinterpret_cast<char*>(head), 8)) return true;
        const std::uint32_t size = std::uint32_t(head[4]) << 24 | std::uint32_t(head[5]) << 16 |
                                   std::uint32_t(head[6]) << 8 | head[7];
        if (std::memcmp(head, "COMM", 4) == 0) {
            unsigned char comm[18];  // channels, frames, bits, then the rate
            if (!in.read(reinterpret_cast<char*>(comm), 18)) return true;
            return ((comm[8] & 0x7f) << 8 | comm[9]) != 0x7fff;
        }
        in.seekg(size + (size & 1), std::ios::cur);  // chunks are padded to even sizes
    }
    return true;
}

class FileSource final : public Source {
public:
    FileSource(const std::filesystem::path& path) : path_(readName(path)) {
        SF_INFO info{};
        std::error_code ec;
        const bool standard = isStandardInput(path);
        if (!standard && std::filesystem::is_directory(path, ec))
            throw Failure(path_ + " is a folder");
        // Looked at first: a failed open may close the descriptor it was given.
        struct stat st {};
        const bool empty = identifyRead(path, st) && S_ISREG(st.st_mode) && st.st_size == 0;
        // Standard input by its descriptor: a file named "-" is not read.
        file_.reset(standard ? sf_open_fd(STDIN_FILENO, SFM_READ, &info, SF_FALSE)
                             : sf_open(path.c_str(), SFM_READ, &info));
        if (!file_) {
            const bool missing = !standard && !std::filesystem::exists(path, ec);
            throw Failure("cannot read " + path_ + ": " +
                          (ec        ? ec.message()
                           : missing ? std::string("no such file")
                           : empty   ? std::string("it is empty")
                                     : sf_strerror(nullptr)));
        }
        if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF && !standard &&
            !aiffRateIsFinite(path))
            throw Failure(path_ + " has a sample rate that is not a finite number");
        if (info.channels < 1 || info.samplerate < 1)
            throw Failure(path_ + " has no channels or no sample rate");
        if (truncated(file_.get())) throw Failure(path_ + " is truncated");
        channels = info.channels;
        rate = info.samplerate;
        frames = info.frames;
        format = info.format;
        singles = (format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT;
    }
    std::int64_t readFrames(float* to, std::int64_t count) override {
        return checked(sf_readf_float(file_.get(), to, count), count);
    }
    std::int64_t readFrames(double* to, std::int64_t count) override {
        return checked(sf_readf_double(file_.get(), to, count), count);
    }

private:
    // The frames a read gave, or a failure: the file library's, or a file
    // that ends before its header says.
    std::int64_t checked(sf_count_t got, std::int64_t count) {
        if (got < count && sf_error(file_.get()) != SF_ERR_NO_ERROR)
            throw Failure("cannot read " + path_ + ": " + sf_strerror(file_.get()));
        read_ += got;
        // A decoder that stops early (a cut-off FLAC stream) reads fewer
        // frames than the header gives. A stream of unknown length (an OGG
        // file read from a pipe) ends where it ends.
        if (got < count && read_ < frames && frames != SF_COUNT_MAX)
            throw Failure(path_ + " is truncated (" + std::to_string(read_) + " of " +
                          std::to_string(frames) + " frames)");
        return got;
    }

    std::string path_;  // as messages name it
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file_{nullptr, sf_close};
    std::int64_t read_ = 0;
};

// Four seconds of stereo: an A minor chord, a rising sine sweep that pans
// from left to right, and a noise burst every half second, alternating
// between the channels; peaks stay below 0.9.
class DefaultSource final : public Source {
public:
    explicit DefaultSource(double r) {
        channels = 2;
        rate = r;
        frames = static_cast<std::int64_t>(std::llround(4.0 * r));
    }

    std::int64_t readFrames(double* out, std::int64_t count) override {
        using std::numbers::pi;
        const std::int64_t n = std::min(count, frames - at_);
        const double seconds = static_cast<double>(frames) / rate;
        const double f0 = 60.0, f1 = std::min(12000.0, 0.45 * rate);
        const double k = std::log(f1 / f0) / seconds;
        for (std::int64_t i = 0; i < n; ++i, ++at_) {
            const double t = static_cast<double>(at_) / rate;
            double chordL = 0, chordR = 0;
            for (const double f : {220.0, 261.6255653005986, 329.6275569128699}) {
                chordL += 0.12 * std::sin(2 * pi * f * t);
                chordR += 0.12 * std::sin(2 * pi * f * 1.002 * t + 0.3);
            }
            const double sweep = 0.15 * std::sin(2 * pi * f0 * (std::exp(k * t) - 1.0) / k);
            const double pan = t / seconds;
            const auto burst = static_cast<std::int64_t>(t / 0.5);
            const double since = t - 0.5 * static_cast<double>(burst);
            // A hash of the frame number as white noise, so any stretch of
            // the signal can be made on its own.
            std::uint64_t h = static_cast<std::uint64_t>(at_) * 0x9E3779B97F4A7C15ull;
            h ^= h >> 31;
            h *= 0xBF58476D1CE4E5B9ull;
            h ^= h >> 29;
            const double noise = static_cast<double>(h >> 11) * 0x1p-53 * 2.0 - 1.0;
            const double hit = 0.3 * noise * std::exp(-since / 0.03);
            out[2 * i] = chordL + sweep * (1.0 - pan) + (burst % 2 == 0 ? hit : 0.0);
            out[2 * i + 1] = chordR + sweep * pan + (burst % 2 == 1 ? hit : 0.0);
        }
        return n;
    }

private:
    std::int64_t at_ = 0;
};

struct Container {
    const char* extension;
    int major;
};
constexpr std::array containers{
    Container{"wav", SF_FORMAT_WAV},   Container{"aif", SF_FORMAT_AIFF},
    Container{"aiff", SF_FORMAT_AIFF}, Container{"aifc", SF_FORMAT_AIFF},
    Container{"flac", SF_FORMAT_FLAC}, Container{"w64", SF_FORMAT_W64},
    Container{"rf64", SF_FORMAT_RF64}, Container{"caf", SF_FORMAT_CAF},
    Container{"au", SF_FORMAT_AU},
};

struct Subtype {
    const char* name;
    int subtype;
};
constexpr std::array subtypes{
    Subtype{"pcm16", SF_FORMAT_PCM_16},  Subtype{"pcm24", SF_FORMAT_PCM_24},
    Subtype{"pcm32", SF_FORMAT_PCM_32},  Subtype{"float", SF_FORMAT_FLOAT},
    Subtype{"double", SF_FORMAT_DOUBLE},
};

bool holds(int format, int channels, int rate) {
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = rate;
    return sf_format_check(&info) != 0;
}

// Bytes a sample takes in the file.
std::int64_t sampleBytes(int subtype) {
    switch (subtype) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW:
            return 1;
        case SF_FORMAT_PCM_16:
            return 2;
        case SF_FORMAT_PCM_24:
            return 3;
        case SF_FORMAT_DOUBLE:
            return 8;
        default:
            return 4;
    }
}

bool isInteger(int subtype) {
    return subtype == SF_FORMAT_PCM_S8 || subtype == SF_FORMAT_PCM_U8 ||
           subtype == SF_FORMAT_PCM_16 || subtype == SF_FORMAT_PCM_24 ||
           subtype == SF_FORMAT_PCM_32;
}

}  // namespace

std::int64_t Source::readFrames(float*, std::int64_t) {
    throw std::logic_error("this source gives doubles");
}

std::int64_t Source::read(double* const* to, std::int64_t count) {
    const auto samples = static_cast<std::size_t>(count * channels);
    std::int64_t got;
    if (singles) {
        singleFrames_.resize(samples);
        got = readFrames(singleFrames_.data(), count);
        deinterleave(singleFrames_.data(), channels, to, got);
    } else {
        doubleFrames_.resize(samples);
        got = readFrames(doubleFrames_.data(), count);
        deinterleave(doubleFrames_.data(), channels, to, got);
    }
    return got;
}

std::unique_ptr<Source> Source::file(const std::filesystem::path& path) {
    return std::make_unique<FileSource>(path);
}

std::unique_ptr<Source> Source::generated(double rate) {
    return std::make_unique<DefaultSource>(rate);
}

std::optional<int> subtypeNamed(const std::string& name) {
    for (const auto& s : subtypes)
        if (name == s.name) return s.subtype;
    return std::nullopt;
}

std::string subtypeName(int subtype) {
    for (const auto& s : subtypes)
        if (subtype == s.subtype) return s.name;
    return "this sample format";
}

namespace {

const Container* containerOf(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto c = std::find_if(containers.begin(), containers.end(),
                                [&](const Container& c) { return ext == c.extension; });
    return c == containers.end() ? nullptr : &*c;
}

// Sample formats an output takes over from its input: the plain ones, not
// a compressed encoding (MP3, Vorbis, ...) the output's type may not hold.
bool plainSamples(int subtype) {
    return isInteger(subtype) || subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE ||
           subtype == SF_FORMAT_ULAW || subtype == SF_FORMAT_ALAW;
}

}  // namespace

std::string writtenExtension(const std::filesystem::path& input) {
    return containerOf(input) ? input.extension().string() : ".wav";
}

int outputFormat(const std::filesystem::path& out, int inputFormat, std::optional<int> subtype,
                 int channels, int rate) {
    const Container* c = containerOf(out);
    if (!c)
        throw Failure("cannot tell the file type of " + out.string() +
                      " (name it .wav, .aiff, .flac, .w64, .rf64, .caf or .au)");
    const std::string kind = std::string(c->extension) == "aif" ? "aiff" : c->extension;
    if (subtype) {
        if (!holds(c->major | *subtype, 1, 48000))
            throw Failure("a ." + kind + " file cannot hold " + subtypeName(*subtype) + " samples");
        if (!holds(c->major | *subtype, channels, rate))
            throw Failure("a ." + kind + " file cannot hold " + std::to_string(channels) +
                          " channels of " + subtypeName(*subtype) + " at " + std::to_string(rate) +
                          " Hz");
        return c->major | *subtype;
    }
    const int given = inputFormat & SF_FORMAT_SUBMASK;
    const int first = !inputFormat          ? SF_FORMAT_DOUBLE
                      : plainSamples(given) ? given
                                            : SF_FORMAT_FLOAT;
    for (const int s :
         std::array<int, 4>{first, SF_FORMAT_FLOAT, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16})
        if (holds(c->major | s, channels, rate)) return c->major | s;
    throw Failure("a ." + kind + " file cannot hold " + std::to_string(channels) + " channels at " +
                  std::to_string(rate) + " Hz");
}

Output::Output(const std::filesystem::path& path, int format, int channels, int rate,
               std::int64_t frames)
    : path_(path),
      staged_(path),
      channels_(channels),
      singles_((format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
    // WAV, AIFF and AU count their audio in 32 bits: past 4 GB the header
    // would be wrong, so such a render stops with an error instead.
    const int major = format & SF_FORMAT_TYPEMASK;
    if (major == SF_FORMAT_WAV || major == SF_FORMAT_AIFF || major == SF_FORMAT_AU)
        bytesLeft_ = 0xFFFFFFFFll - (1 << 16);
    frameBytes_ = sampleBytes(format & SF_FORMAT_SUBMASK) * channels;
    // A length known from the input's header is held to the limit before
    // anything is rendered.
    if (frames > 0 && frames != SF_COUNT_MAX && frames > bytesLeft_ / frameBytes_)
        makeRoom(bytesLeft_ / frameBytes_ + 1);
    zeroNaN_ = isInteger(format & SF_FORMAT_SUBMASK);
    // The samples of a plain container take their size; FLAC's are compressed.
    if (major != SF_FORMAT_FLAC && frames > 0 && frames < INT64_MAX / frameBytes_)
        staged_.reserve(frames * frameBytes_);
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = rate;
    file_ = sf_open_fd(staged_.fd(), SFM_WRITE, &info, SF_FALSE);
    if (!file_) throw Failure(staged_.failure(sf_strerror(nullptr)));
    // No PEAK chunk: it carries the time of writing, and the same render
    // should give the same bytes.
    sf_command(file_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    // Integer samples beyond full scale are held at full scale rather than
    // wrapped around.
    if (isInteger(format & SF_FORMAT_SUBMASK))
        sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

Output::~Output() {
    if (file_) sf_close(file_);
}

void Output::makeRoom(std::int64_t count) {
    bytesLeft_ -= count * frameBytes_;
    if (bytesLeft_ < 0)
        throw Failure(
            staged_.failure("a ." + path_.extension().string().substr(1) +
                            " file holds at most 4 GB of audio; name the output .w64 or .rf64"));
    errno = 0;
}

void Output::check(sf_count_t written, std::int64_t count) {
    if (written == count) return;
    const int e = errno;
    throw Failure(staged_.failure(e ? std::strerror(e) : sf_strerror(file_)));
}

// Each block in one call to libsndfile, as the input is read.
void Output::write(const float* frames, std::int64_t count) {
    if (count <= 0) return;
    makeRoom(count);
    check(sf_writef_float(file_, frames, count), count);
}

void Output::write(double* frames, std::int64_t count) {
    if (count <= 0) return;
    makeRoom(count);
    const auto samples = count * channels_;
    if (singles_) {
        // Narrowed here, as libsndfile would but in small pieces.
        singleFrames_.resize(static_cast<std::size_t>(samples));
        std::copy(frames, frames + samples, singleFrames_.data());
        check(sf_writef_float(file_, singleFrames_.data(), count), count);
        return;
    }
    if (zeroNaN_) zeroNaNs(frames, samples);
    check(sf_writef_double(file_, frames, count), count);
}

// Integer samples have no not-a-number: it is written as 0 (silence), the
// same in every integer format and in FLAC.
void Output::zeroNaNs(double* samples, std::int64_t count) {
    std::replace_if(
        samples, samples + count, [](double v) { return std::isnan(v); }, 0.0);
}

void Output::commit() {
    const int closed = sf_close(std::exchange(file_, nullptr));
    if (closed != 0) throw Failure(staged_.failure(sf_error_number(closed)));
    staged_.commit();
}

}  // namespace plusfx::command
