// ovu-sim: makes a four-channel test scene for the array. Mono sources are
// placed at azimuths as far-field plane waves (exact fractional delays by
// windowed-sinc interpolation; samples before the start and after the end
// are silence, nothing wraps around), then diffuse noise (many independent
// plane waves from all azimuths in the array's plane) and independent
// sensor noise are added at given levels. Also writes the clean reference:
// the target sources as they arrive at the array's centre.
//
// In a room (--room) each source instead reaches each microphone through
// its own impulse response: a shoebox room by the image-source method
// (Allen and Berkley), every wall with the same absorption, the one that
// Sabine's formula gives for the reverberation time asked. Each image adds
// a windowed-sinc arrival of level 1/r at delay r/c, until the time the
// energy has fallen by 60 dB; a causal 50 Hz high-pass then takes out the
// image sum's DC. The responses are applied by partitioned FFT
// convolution, block by block like the rest.
//
// The scene is computed in blocks: sources are read and noise generated in
// order and held only around the block in use, so memory does not grow
// with the length. The diffuse noise's level is set from its RMS over the
// whole scene, which a first pass measures.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <ovu.h>
#include <ovu_front_ends.h>

#include "tool_common.h"

using namespace ovu_tools;

namespace {

constexpr int kMics = OVU_MIC_COUNT;
constexpr int kHalfTaps = 32;  // interpolation kernel: 64 taps
constexpr double kKaiserBeta = 8.0;
constexpr int kDiffuseDirections = 32;
constexpr double kPi = 3.14159265358979323846;
constexpr long kBlock = 8192;  // samples per channel computed at a time
constexpr double kHighPassHz = 50.0;            // on every room response
constexpr double kHighPassTailSeconds = 0.05;   // the high-pass's ringing kept: 11 time constants
constexpr double kEarlyReflectionsSeconds = 0.05;  // in the reference after the direct path
constexpr double kMaxImagesPerSource = 2e7;     // beyond it, refused as too slow
constexpr double kDefaultDistanceMetres = 1.5;

// A printf format: the defaults come from print_usage().
const char kUsage[] =
    "usage: ovu-sim [options] OUT.wav\n"
    "\n"
    "Writes a four-channel 16-bit scene for the array, computed in blocks (memory does not\n"
    "grow with the length). OUT.wav and CLEAN.wav may be - (standard output), a symbolic\n"
    "link (its target is written), a device or a pipe; an existing file keeps its mode and\n"
    "owner, and one without write permission is refused (for root too).\n"
    "  --target FILE:AZ[:DBFS]       a mono source at azimuth AZ degrees (90 is the look\n"
    "                                direction), scaled to DBFS RMS; repeatable\n"
    "  --interferer FILE:AZ[:DBFS]   a source that is not part of the reference; repeatable\n"
    "  --diffuse DBFS                diffuse noise, RMS at each microphone (none)\n"
    "  --sensor DBFS                 independent white noise per microphone, RMS (none)\n"
    "  --noise-color pink|white      spectrum of the diffuse noise (pink)\n"
    "  --reference CLEAN.wav         also write the targets at the array centre (mono)\n"
    "  --reference-tail S            in a room, the reflections the reference keeps after the\n"
    "                                direct path, seconds (0.05)\n"
    "  --geometry linear|half-circle microphone layout (linear)\n"
    "  --spacing-cm N                microphone spacing in centimetres, 1..%ld (%ld)\n"
    "  --mics LAYOUT                 in place of --geometry and --spacing-cm, centred on their\n"
    "                                mean (the array centre):\n"
    "%s"
    "  --temperature C               air temperature in degrees Celsius, %ld..%ld (%ld)\n"
    "  --rate R                      sample rate: 8000, 16000, 32000 or 48000 (16000);\n"
    "                                the sources must have it\n"
    "  --duration S                  length in seconds (the longest source)\n"
    "  --seed N                      noise seed (1)\n"
    "\n"
    "A loudspeaker of the device (echo; without --playback there is none):\n"
    "  --playback FILE|voice|music-like|pink\n"
    "                                what the device plays: a mono file at the scene's rate, or\n"
    "                                a generated voice-like, music-like or pink-noise signal; the\n"
    "                                playback as sent is written to PLAYBACK.wav, scaled to\n"
    "                                --playback-dbfs\n"
    "  --playback-out PLAYBACK.wav   where (OUT less .wav, then -playback.wav)\n"
    "  --playback-dbfs DBFS          RMS of the written playback (-20)\n"
    "  --speaker-azimuth DEG         the loudspeaker's azimuth from the array centre (270)\n"
    "  --speaker-distance M          its distance from the array centre, a point source (0.1)\n"
    "  --speaker-level DB            its direct sound at microphone 0 over the first target's\n"
    "                                (over -26 dBFS without a target), in dB (6)\n"
    "  --speaker-delay MS            from the playback to the loudspeaker, milliseconds (0)\n"
    "  --speaker-clip A              soft clipping of the loudspeaker, (u/A) tanh(A x/u) with u\n"
    "                                four times the playback's RMS; 0: none (0)\n"
    "  In a room the loudspeaker reaches the microphones through the room like the sources;\n"
    "  the echo is no part of the reference.\n"
    "\n"
    "Rooms (without --room the sources are plane waves in free field):\n"
    "  --room LxWxH                  a shoebox room of these sizes in metres, like 5x4x2.6,\n"
    "                                simulated by image sources; the array's x axis (from\n"
    "                                microphone 0 to 3) runs along L, azimuth 90 along W\n"
    "  --rt60 S                      reverberation time in seconds (needed with --room): one\n"
    "                                absorption for all walls, from Sabine's formula\n"
    "  --array-at X,Y,Z              the array centre in metres from a corner of the room\n"
    "                                (0.4 L, 0.3 W, 1 m up)\n"
    "  --distance M                  distance from the array centre, at its height, of the\n"
    "                                sources given after it (%g)\n"
    "  In a room every source reaches every microphone by its own response: the direct\n"
    "  path (level 1/r with r in metres, so DBFS is the level 1 m from the source; delay\n"
    "  r/c) and the reflections until the energy has fallen by 60 dB, high-passed at\n"
    "  50 Hz. The reference is then the targets' direct path and first 50 ms of\n"
    "  reflections at the array centre. The scene ends with the longest source or\n"
    "  --duration: reverberation after that is cut. Diffuse and sensor noise are as in\n"
    "  free field.\n";

void print_usage() {
    namespace defaults = ovu_front_ends;
    std::fprintf(stderr, kUsage, defaults::kToolSpacingCmMax, defaults::kSpacingCm, mic_layout_help(32).c_str(),
                 defaults::kToolTemperatureMin,
                 defaults::kToolTemperatureMax, defaults::kTemperatureC, kDefaultDistanceMetres);
}

struct Source {
    std::string path;
    double azimuth_deg = 90.0;
    double distance_m = kDefaultDistanceMetres;  // in a room
    bool has_level = false;
    double level_dbfs = 0.0;
    bool target = true;
    std::unique_ptr<InputFile> file;
    double gain = 1.0;  // to the level, when there is one
};

struct Point {
    double x, y;
};

Source parse_source(const std::string& option, const std::string& text, bool target) {
    // FILE:AZ[:DBFS], split from the right so that FILE may hold colons.
    Source s;
    s.target = target;
    const size_t last = text.rfind(':');
    if (last == std::string::npos) fail(option + " wants FILE:AZIMUTH[:DBFS], not '" + text + "'");
    const size_t before = text.rfind(':', last - 1);
    std::string head = text.substr(0, last), tail = text.substr(last + 1);
    if (before != std::string::npos && last > 0) {
        // Two fields after the file name when the middle one is a number.
        const std::string middle = text.substr(before + 1, last - before - 1);
        char* end = nullptr;
        std::strtod(middle.c_str(), &end);
        if (!middle.empty() && *end == '\0') {
            s.azimuth_deg = parse_number(option + " azimuth", middle, -360.0, 360.0);
            s.level_dbfs = parse_number(option + " level", tail, -120.0, 0.0);
            s.has_level = true;
            s.path = text.substr(0, before);
            return s;
        }
    }
    s.path = head;
    s.azimuth_deg = parse_number(option + " azimuth", tail, -360.0, 360.0);
    return s;
}

std::vector<Point> mic_positions(bool half_circle, double spacing_m) {
    std::vector<Point> p(kMics);
    for (int m = 0; m < kMics; ++m) {
        if (half_circle) {
            const double r = spacing_m / 2.0, a = (180.0 - 60.0 * m) * kPi / 180.0;
            p[static_cast<size_t>(m)] = {r * std::cos(a), r * std::sin(a)};
        } else {
            p[static_cast<size_t>(m)] = {(m - 1.5) * spacing_m, 0.0};
        }
    }
    return p;
}

// A given layout, moved so that its mean is the origin.
std::vector<Point> centred_positions(const MicLayout& layout) {
    double cx = 0.0, cy = 0.0;
    for (int m = 0; m < kMics; ++m) {
        cx += layout.x[m] / kMics;
        cy += layout.y[m] / kMics;
    }
    std::vector<Point> p(kMics);
    for (int m = 0; m < kMics; ++m) p[static_cast<size_t>(m)] = {layout.x[m] - cx, layout.y[m] - cy};
    return p;
}

double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 60; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < 1e-17 * sum) break;
    }
    return sum;
}

// A signal read or generated in order and held only around the samples in
// use.
struct Signal {
    long length = 0;  // samples in the whole signal; silence beyond
    long first = 0;   // the index of held[0]
    std::vector<double> held;
    std::function<void(double*, size_t)> produce;  // the next samples, in order

    // Holds samples [lo, hi) (as far as the signal has them) and drops
    // those before lo.
    void hold(long lo, long hi) {
        hi = std::min(hi, length);
        const long end = first + static_cast<long>(held.size());
        if (hi > end) {
            const size_t old = held.size();
            held.resize(old + static_cast<size_t>(hi - end));
            produce(held.data() + old, static_cast<size_t>(hi - end));
        }
        lo = std::clamp(lo, first, first + static_cast<long>(held.size()));
        held.erase(held.begin(), held.begin() + (lo - first));
        first = lo;
    }
};

// out[n] += gain * s(n + advance), s read between its samples with a
// Kaiser-windowed sinc; outside the source there is silence.
struct Delay {
    long shift = 0;     // the whole samples of the advance
    bool whole = true;  // no fraction: a plain shift
    double gain = 1.0;
    double h[2 * kHalfTaps] = {};  // s(n + shift + frac) = sum_j s[n + shift + j] h[j + 31], j in [-31, 32]
};

Delay make_delay(double advance, double gain) {
    Delay d;
    const double whole = std::floor(advance);
    d.shift = static_cast<long>(whole);
    const double frac = advance - whole;
    d.gain = gain;
    d.whole = frac == 0.0;
    if (d.whole) return d;
    static const double i0_beta = bessel_i0(kKaiserBeta);
    for (int j = -kHalfTaps + 1; j <= kHalfTaps; ++j) {
        const double x = frac - j;
        const double r = x / kHalfTaps;
        const double window = std::fabs(r) < 1.0 ? bessel_i0(kKaiserBeta * std::sqrt(1.0 - r * r)) / i0_beta : 0.0;
        d.h[j + kHalfTaps - 1] = gain * std::sin(kPi * x) / (kPi * x) * window;
    }
    return d;
}

// The samples of `s` that the delay reads for out[0, n_out) (scene samples
// t0 onwards) lie within `margin` of that block; s.hold() has them.
void add_delayed(const Signal& s, const Delay& d, long t0, long n_out, double* out) {
    const long n_in = s.length;
    const double* held = s.held.data();
    const long first = s.first;
    if (d.whole) {
        for (long n = 0; n < n_out; ++n) {
            const long k = t0 + n + d.shift;
            if (k >= 0 && k < n_in) out[n] += d.gain * held[k - first];
        }
        return;
    }
    for (long n = 0; n < n_out; ++n) {
        const long base = t0 + n + d.shift;
        if (base + kHalfTaps < 0 || base - kHalfTaps + 1 >= n_in) continue;
        double acc = 0.0;
        for (int j = -kHalfTaps + 1; j <= kHalfTaps; ++j) {
            const long k = base + j;
            if (k >= 0 && k < n_in) acc += held[k - first] * d.h[j + kHalfTaps - 1];
        }
        out[n] += acc;
    }
}

class Gaussian {
public:
    explicit Gaussian(uint32_t seed) : engine_(seed) {}
    // Box-Muller on the engine's raw output: the same numbers on every
    // platform.
    double next() {
        if (have_spare_) {
            have_spare_ = false;
            return spare_;
        }
        const double u1 = (static_cast<double>(engine_()) + 1.0) / 4294967297.0;
        const double u2 = static_cast<double>(engine_()) / 4294967296.0;
        const double r = std::sqrt(-2.0 * std::log(u1));
        spare_ = r * std::sin(2.0 * kPi * u2);
        have_spare_ = true;
        return r * std::cos(2.0 * kPi * u2);
    }
    uint32_t raw() { return static_cast<uint32_t>(engine_()); }
    // Moves on as n calls of next() would.
    void skip(unsigned long long n) {
        if (n == 0) return;
        if (have_spare_) {
            have_spare_ = false;
            --n;
        }
        engine_.discard(2 * (n / 2));
        if (n % 2 != 0) next();
    }

private:
    std::mt19937 engine_;
    bool have_spare_ = false;
    double spare_ = 0.0;
};

// Gaussian noise, white or pink, generated in order.
struct Noise {
    Gaussian g;
    bool pink;
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;

    void fill(double* v, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const double w = g.next();
            if (!pink) {
                v[i] = w;
                continue;
            }
            // A sum of first-order sections approximating a 1/f spectrum.
            b0 = 0.99886 * b0 + w * 0.0555179;
            b1 = 0.99332 * b1 + w * 0.0750759;
            b2 = 0.96900 * b2 + w * 0.1538520;
            b3 = 0.86650 * b3 + w * 0.3104856;
            b4 = 0.55000 * b4 + w * 0.5329522;
            b5 = -0.7616 * b5 - w * 0.0168980;
            v[i] = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
            b6 = w * 0.115926;
        }
    }
};

// ---- The loudspeaker's playback ----

// A generated playback signal, made in order: "voice" (a voiced source of
// gliding pitch through three moving formants, in syllables and phrases
// with pauses), "music-like" (chords of harmonic notes that change every
// half second, with a noise burst on each beat) or "pink" (pink noise).
// The same samples on every run of a seed.
class PlaybackGenerator {
public:
    PlaybackGenerator(const std::string& kind, double rate, uint32_t seed)
        : kind_(kind), rate_(rate), random_(seed), noise_{Gaussian(seed ^ 0x9e3779b9u), true} {}

    void fill(double* v, size_t n) {
        for (size_t i = 0; i < n; ++i) v[i] = next();
    }

private:
    double uniform() { return (random_.raw() + 0.5) / 4294967296.0; }

    double next() {
        const double t = static_cast<double>(sample_++) / rate_;
        if (kind_ == "pink") {
            double x = 0.0;
            noise_.fill(&x, 1);
            return x;
        }
        if (kind_ == "voice") return voice(t);
        return music(t);
    }

    // A resonator at f Hz of bandwidth b Hz, one sample of x through it.
    struct Resonator {
        double y1 = 0.0, y2 = 0.0;
        double run(double x, double f, double b, double rate) {
            const double r = std::exp(-kPi * b / rate), a1 = 2.0 * r * std::cos(2.0 * kPi * f / rate), a2 = -r * r;
            const double y = (1.0 - r) * x + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = y;
            return y;
        }
    };

    double voice(double t) {
        // A syllable every 0.22 s, phrases of 2 s with 0.5 s between them.
        const double phrase = std::fmod(t, 2.5);
        const int syllable = static_cast<int>(t / 0.22);
        if (syllable != syllable_) {
            syllable_ = syllable;
            for (double& f : target_) f = 0.0;
            target_[0] = 300.0 + 500.0 * uniform();
            target_[1] = 900.0 + 1400.0 * uniform();
            target_[2] = 2300.0 + 800.0 * uniform();
            pitch_target_ = 100.0 + 120.0 * uniform();
        }
        for (int k = 0; k < 3; ++k) formant_[k] += (target_[k] - formant_[k]) * 0.002;
        pitch_ += (pitch_target_ - pitch_) * 0.0005;
        phase_ += pitch_ / rate_;
        if (phase_ >= 1.0) phase_ -= 1.0;
        const double within = std::fmod(t, 0.22) / 0.22;
        const double envelope = phrase < 2.0 ? std::pow(std::sin(kPi * within), 2.0) : 0.0;
        const double excitation = (phase_ < 0.08 ? 1.0 : 0.0) - 0.08 + 0.02 * (uniform() - 0.5);
        double y = 0.0;
        for (int k = 0; k < 3; ++k) y += formants_[k].run(excitation, formant_[k], 80.0 + 40.0 * k, rate_);
        return envelope * y;
    }

    double music(double t) {
        const int beat = static_cast<int>(t / 0.5);
        if (beat != beat_) {
            beat_ = beat;
            static const double kRoots[] = {220.0, 246.94, 261.63, 293.66, 329.63, 196.0};
            const double root = kRoots[random_.raw() % 6];
            notes_[0] = root;
            notes_[1] = root * 1.2599;  // a major third
            notes_[2] = root * 1.4983;  // a fifth
            notes_[3] = root * 2.0;
        }
        const double since = t - 0.5 * beat;
        double y = 0.0;
        for (double f : notes_) {
            for (int h = 1; h <= 6; ++h) {
                if (f * h > 0.45 * rate_) break;
                y += std::sin(2.0 * kPi * f * h * t) / (h * h) * std::exp(-since * (1.5 + h));
            }
        }
        double burst = 0.0;
        noise_.fill(&burst, 1);
        return y + 0.3 * burst * std::exp(-since * 40.0);
    }

    std::string kind_;
    double rate_;
    Gaussian random_;
    Noise noise_;
    long sample_ = 0;
    int syllable_ = -1, beat_ = -1;
    double target_[3] = {}, formant_[3] = {500.0, 1500.0, 2500.0}, pitch_target_ = 150.0, pitch_ = 150.0, phase_ = 0.0;
    Resonator formants_[3];
    double notes_[4] = {};
};

bool generated_playback(const std::string& what) { return what == "voice" || what == "music-like" || what == "pink"; }

// The playback, scaled to its RMS over the whole scene; a file is read
// twice (once to measure), a generator run twice.
struct Playback {
    std::string what;
    std::unique_ptr<InputFile> file;
    std::unique_ptr<PlaybackGenerator> generator;
    double gain = 1.0;

    Playback(const std::string& w, double rate, uint32_t seed, long length, double dbfs) : what(w) {
        double e = 0.0;
        long n = 0;
        open(rate, seed);
        std::vector<double> chunk(kBlock);
        for (long t = 0; t < length; t += kBlock) {
            const long got = produce(chunk.data(), static_cast<size_t>(std::min(kBlock, length - t)));
            for (long i = 0; i < got; ++i) e += chunk[static_cast<size_t>(i)] * chunk[static_cast<size_t>(i)];
            n += got;
            if (got < std::min(kBlock, length - t)) break;
        }
        const double rms = n > 0 ? std::sqrt(e / static_cast<double>(length)) : 0.0;
        if (rms == 0.0) fail("the playback " + what + " is silent; it cannot be scaled to a level");
        gain = std::pow(10.0, dbfs / 20.0) / rms;
        open(rate, seed);
    }
    void open(double rate, uint32_t seed) {
        if (generated_playback(what)) {
            generator = std::make_unique<PlaybackGenerator>(what, rate, seed);
            return;
        }
        if (file && file->rewind()) return;
        file = std::make_unique<InputFile>(what);
    }
    // The next n samples (fewer at a file's end), unscaled.
    long produce(double* out, size_t n) {
        if (generator) {
            generator->fill(out, n);
            return static_cast<long>(n);
        }
        return static_cast<long>(file->read_double(out, static_cast<sf_count_t>(n)));
    }
};

// The soft clipping of a small loudspeaker: (u / A) tanh(A x / u), with u
// four times the playback's RMS; A = 0 leaves the signal as it is, and
// larger A squeezes the peaks harder.
double soft_clip(double x, double amount, double unit) {
    if (amount <= 0.0) return x;
    return unit / amount * std::tanh(amount * x / unit);
}

// ---- Rooms ----

struct Vec3 {
    double x, y, z;
};

double distance(const Vec3& a, const Vec3& b) {
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

bool inside(const Vec3& p, const Vec3& size) {
    return p.x > 0.0 && p.x < size.x && p.y > 0.0 && p.y < size.y && p.z > 0.0 && p.z < size.z;
}

// A source at its azimuth and distance from the array centre, at the
// array's height (the array's axes along the room's).
Vec3 source_position(const Source& s, const Vec3& array_at) {
    const double az = s.azimuth_deg * kPi / 180.0;
    return {array_at.x + s.distance_m * std::cos(az), array_at.y + s.distance_m * std::sin(az), array_at.z};
}

struct Room {
    Vec3 size{};           // length (x), width (y), height (z), metres
    double rt60_s = 0.0;
    double reflection = 0.0;  // pressure reflection coefficient of every wall, sqrt(1 - absorption)
};

// Sabine: RT60 = 24 ln(10) V / (c S a), so a = 24 ln(10) V / (c S RT60).
double sabine_absorption(const Vec3& size, double rt60_s, double c) {
    const double volume = size.x * size.y * size.z;
    const double surface = 2.0 * (size.x * size.y + size.x * size.z + size.y * size.z);
    return 24.0 * std::log(10.0) * volume / (c * surface * rt60_s);
}

// "AxBxC" or "A,B,C": three finite numbers.
bool parse_triple(const std::string& text, char separator, Vec3& v) {
    double parts[3];
    size_t at = 0;
    for (int k = 0; k < 3; ++k) {
        const size_t end = k < 2 ? text.find(separator, at) : text.size();
        if (end == std::string::npos) return false;
        const std::string field = text.substr(at, end - at);
        char* stop = nullptr;
        errno = 0;
        parts[k] = std::strtod(field.c_str(), &stop);
        if (field.empty() || *stop != '\0' || errno != 0 || !std::isfinite(parts[k])) return false;
        at = end + 1;
    }
    v = {parts[0], parts[1], parts[2]};
    return true;
}

std::string metres_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

std::string room_text(const Vec3& size) {
    return metres_text(size.x) + "x" + metres_text(size.y) + "x" + metres_text(size.z) + " m room";
}

std::string point_text(const Vec3& p) { return metres_text(p.x) + "," + metres_text(p.y) + "," + metres_text(p.z); }

// The Kaiser window of the interpolation kernel, w(u) = I0(beta sqrt(1 -
// (u/32)^2)) / I0(beta) for |u| < 32, tabulated at 1/256 of a sample and
// read by linear interpolation (error below 1e-7): a room has up to
// millions of arrivals, each of 64 taps.
class KernelWindow {
public:
    KernelWindow() : w_(kHalfTaps * kSteps + 2, 0.0) {
        const double i0_beta = bessel_i0(kKaiserBeta);
        for (int i = 0; i <= kHalfTaps * kSteps; ++i) {
            const double r = static_cast<double>(i) / (kHalfTaps * kSteps);
            w_[static_cast<size_t>(i)] = bessel_i0(kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0_beta;
        }
        w_[static_cast<size_t>(kHalfTaps * kSteps)] = 0.0;  // |u| = 32 lies outside
    }
    double at(double u) const {
        const double a = std::fabs(u) * kSteps;
        const auto i = static_cast<size_t>(a);
        const double f = a - static_cast<double>(i);
        return w_[i] + f * (w_[i + 1] - w_[i]);
    }

private:
    static constexpr int kSteps = 256;
    std::vector<double> w_;
};

// h[n] += gain * s(n - delay) for a unit impulse s: the windowed sinc of
// the tool's fractional delays. Taps before n = 0 (arrivals within 32
// samples of the start) are dropped.
void add_arrival(std::vector<double>& h, const KernelWindow& window, double delay, double gain) {
    const double whole = std::floor(delay);
    const auto d = static_cast<long>(whole);
    const double f = delay - whole;
    const auto size = static_cast<long>(h.size());
    if (f == 0.0) {
        if (d >= 0 && d < size) h[static_cast<size_t>(d)] += gain;
        return;
    }
    // sin(pi (j - f)) = (-1)^(j+1) sin(pi f): one sine per arrival.
    const double s = gain * std::sin(kPi * f) / kPi;
    for (int j = -kHalfTaps + 1; j <= kHalfTaps; ++j) {
        const long k = d + j;
        if (k < 0 || k >= size) continue;
        const double u = j - f;
        const double sign = (j % 2 == 0) ? -1.0 : 1.0;
        h[static_cast<size_t>(k)] += sign * s / u * window.at(u);
    }
}

// A second-order Butterworth high-pass (bilinear transform, prewarped),
// run forwards over the response.
void high_pass(std::vector<double>& h, double rate) {
    const double k = std::tan(kPi * kHighPassHz / rate);
    const double norm = 1.0 / (1.0 + std::sqrt(2.0) * k + k * k);
    const double b0 = norm, b1 = -2.0 * norm, b2 = norm;
    const double a1 = 2.0 * (k * k - 1.0) * norm, a2 = (1.0 - std::sqrt(2.0) * k + k * k) * norm;
    double z1 = 0.0, z2 = 0.0;
    for (double& v : h) {
        const double x = v;
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        v = y;
    }
}

// The responses from a source to the points `at` (the microphones, then
// the array centre when there is a reference to make): all image sources
// of the shoebox (Allen and Berkley) whose arrival at a point comes within
// `window_s[i]` of that point's direct path, 1/r in level (r in metres)
// times the walls' reflection coefficient once per reflection, each
// response high-passed. `centre` and `reach` bound the search: every point
// lies within `reach` of `centre`.
std::vector<std::vector<double>> room_responses(const Room& room, const Vec3& source, const std::vector<Vec3>& at,
                                                const std::vector<double>& window_s, const Vec3& centre, double reach,
                                                double c, double rate) {
    const KernelWindow window;
    const size_t points = at.size();
    std::vector<double> limit(points);  // the farthest image each point hears, metres
    std::vector<std::vector<double>> h(points);
    double farthest = 0.0;
    for (size_t i = 0; i < points; ++i) {
        limit[i] = distance(source, at[i]) + c * window_s[i];
        farthest = std::max(farthest, limit[i]);
        const double last = limit[i] / c * rate + kHalfTaps + 1;
        h[i].assign(static_cast<size_t>(std::ceil(last + kHighPassTailSeconds * rate)), 0.0);
    }
    const double search = farthest + reach;  // images farther than this from the centre reach no point
    const double size[3] = {room.size.x, room.size.y, room.size.z};
    const double src[3] = {source.x, source.y, source.z};
    const double mid[3] = {centre.x, centre.y, centre.z};
    // Along each axis: the image coordinates that can lie within `search`
    // of the centre, with their reflection counts. An image is (1 - 2p) s
    // + 2 n L for p in {0, 1} and whole n, after |n - p| + |n| reflections.
    struct Coordinate {
        double value;
        int reflections;
    };
    std::array<std::vector<Coordinate>, 3> axis;
    for (int a = 0; a < 3; ++a) {
        const long most = static_cast<long>(std::ceil(search / (2.0 * size[a]))) + 1;
        for (int p = 0; p <= 1; ++p) {
            for (long n = -most; n <= most; ++n) {
                const double v = (1 - 2 * p) * src[a] + 2.0 * static_cast<double>(n) * size[a];
                if (std::fabs(v - mid[a]) > search) continue;
                axis[static_cast<size_t>(a)].push_back({v, static_cast<int>(std::labs(n - p) + std::labs(n))});
            }
        }
    }
    int most_reflections = 0;
    for (const auto& coordinates : axis) {
        int m = 0;
        for (const Coordinate& co : coordinates) m = std::max(m, co.reflections);
        most_reflections += m;
    }
    std::vector<double> reflection_gain(static_cast<size_t>(most_reflections) + 1, 1.0);
    for (size_t k = 1; k < reflection_gain.size(); ++k) reflection_gain[k] = reflection_gain[k - 1] * room.reflection;
    const double search2 = search * search;
    for (const Coordinate& ix : axis[0]) {
        const double dx = ix.value - mid[0];
        for (const Coordinate& iy : axis[1]) {
            const double dy = iy.value - mid[1];
            if (dx * dx + dy * dy > search2) continue;
            for (const Coordinate& iz : axis[2]) {
                const double dz = iz.value - mid[2];
                if (dx * dx + dy * dy + dz * dz > search2) continue;
                const int reflections = ix.reflections + iy.reflections + iz.reflections;
                const double gain = reflection_gain[static_cast<size_t>(reflections)];
                if (gain == 0.0) continue;
                const Vec3 image{ix.value, iy.value, iz.value};
                for (size_t i = 0; i < points; ++i) {
                    const double r = distance(image, at[i]);
                    if (r > limit[i]) continue;
                    add_arrival(h[i], window, r / c * rate, gain / r);
                }
            }
        }
    }
    for (auto& response : h) high_pass(response, rate);
    return h;
}

struct Complex {
    double re, im;
};

// A radix-2 complex FFT of one power-of-two size.
class Fft {
public:
    explicit Fft(size_t n) : n_(n), twiddle_(n / 2), order_(n) {
        for (size_t k = 0; k < n / 2; ++k) {
            const double a = -2.0 * kPi * static_cast<double>(k) / static_cast<double>(n);
            twiddle_[k] = {std::cos(a), std::sin(a)};
        }
        size_t bits = 0;
        while ((size_t{1} << bits) < n) ++bits;
        for (size_t i = 0; i < n; ++i) {
            size_t r = 0;
            for (size_t b = 0; b < bits; ++b) {
                if ((i >> b) & 1) r |= size_t{1} << (bits - 1 - b);
            }
            order_[i] = r;
        }
    }
    size_t size() const { return n_; }
    // x[k] <- sum_t x[t] e^(-+2 pi i k t / n); the inverse is not scaled.
    void transform(Complex* x, bool inverse) const {
        for (size_t i = 0; i < n_; ++i) {
            if (i < order_[i]) std::swap(x[i], x[order_[i]]);
        }
        const double sign = inverse ? -1.0 : 1.0;
        for (size_t len = 2; len <= n_; len <<= 1) {
            const size_t half = len / 2, step = n_ / len;
            for (size_t s = 0; s < n_; s += len) {
                for (size_t k = 0; k < half; ++k) {
                    const Complex w{twiddle_[k * step].re, sign * twiddle_[k * step].im};
                    Complex& a = x[s + k];
                    Complex& b = x[s + k + half];
                    const Complex t{b.re * w.re - b.im * w.im, b.re * w.im + b.im * w.re};
                    b = {a.re - t.re, a.im - t.im};
                    a = {a.re + t.re, a.im + t.im};
                }
            }
        }
    }

private:
    size_t n_;
    std::vector<Complex> twiddle_;
    std::vector<size_t> order_;
};

// Uniformly partitioned overlap-add convolution in blocks of kBlock
// samples: each response is cut into parts of kBlock samples, kept as
// spectra of 2 kBlock points, and each output block sums the current and
// earlier input blocks' spectra times the matching parts. Memory is that
// of the responses, whatever the scene's length.
class Convolver {
public:
    explicit Convolver(size_t outputs)
        : fft_(2 * kBlock),
          carry_(outputs, std::vector<double>(kBlock, 0.0)),
          buffer_(2 * kBlock),
          sum_(outputs, std::vector<Complex>(kBlock + 1)) {}

    // One source's responses, one per output (an empty one: no path to it).
    void add_source(const std::vector<std::vector<double>>& responses) {
        SourcePaths s;
        size_t parts = 1;
        std::vector<Complex>& buffer = buffer_;
        for (const auto& h : responses) {
            std::vector<std::vector<Complex>> spectra;
            for (size_t at = 0; at < h.size(); at += kBlock) {
                std::fill(buffer.begin(), buffer.end(), Complex{0.0, 0.0});
                const size_t n = std::min<size_t>(kBlock, h.size() - at);
                for (size_t t = 0; t < n; ++t) buffer[t].re = h[at + t];
                fft_.transform(buffer.data(), false);
                spectra.emplace_back(buffer.begin(), buffer.begin() + kBlock + 1);
            }
            parts = std::max(parts, spectra.size());
            s.parts.push_back(std::move(spectra));
        }
        s.parts.resize(carry_.size());
        s.history.assign(parts, std::vector<Complex>(kBlock + 1, Complex{0.0, 0.0}));
        sources_.push_back(std::move(s));
    }

    // inputs[s]: the next kBlock samples of source s (n of them real, the
    // rest silence); adds the next n samples of each output to out[o].
    void process(const std::vector<const double*>& inputs, long n, const std::vector<double*>& out) {
        std::vector<Complex>& buffer = buffer_;
        for (size_t s = 0; s < sources_.size(); ++s) {
            SourcePaths& src = sources_[s];
            std::fill(buffer.begin(), buffer.end(), Complex{0.0, 0.0});
            for (long t = 0; t < n; ++t) buffer[static_cast<size_t>(t)].re = inputs[s][t];
            fft_.transform(buffer.data(), false);
            std::copy(buffer.begin(), buffer.begin() + kBlock + 1, src.history[block_ % src.history.size()].begin());
        }
        const size_t outputs = carry_.size();
        std::vector<std::vector<Complex>>& y = sum_;
        for (size_t o = 0; o < outputs; ++o) {
            std::vector<Complex>& acc = y[o];
            std::fill(acc.begin(), acc.end(), Complex{0.0, 0.0});
            for (const SourcePaths& src : sources_) {
                const size_t depth = src.history.size();
                for (size_t p = 0; p < src.parts[o].size() && p <= block_; ++p) {
                    const std::vector<Complex>& x = src.history[(block_ - p) % depth];
                    const std::vector<Complex>& h = src.parts[o][p];
                    for (size_t k = 0; k <= static_cast<size_t>(kBlock); ++k) {
                        acc[k].re += x[k].re * h[k].re - x[k].im * h[k].im;
                        acc[k].im += x[k].re * h[k].im + x[k].im * h[k].re;
                    }
                }
            }
        }
        // Two real outputs per inverse transform: z = y0 + i y1.
        const size_t size = fft_.size();
        const double scale = 1.0 / static_cast<double>(size);
        for (size_t o = 0; o < outputs; o += 2) {
            const bool pair = o + 1 < outputs;
            for (size_t k = 0; k <= static_cast<size_t>(kBlock); ++k) {
                const Complex a = y[o][k], b = pair ? y[o + 1][k] : Complex{0.0, 0.0};
                buffer[k] = {a.re - b.im, a.im + b.re};
                if (k > 0 && k < static_cast<size_t>(kBlock)) buffer[size - k] = {a.re + b.im, b.re - a.im};
            }
            fft_.transform(buffer.data(), true);
            for (size_t q = o; q < o + (pair ? 2 : 1); ++q) {
                std::vector<double>& carry = carry_[q];
                for (size_t t = 0; t < static_cast<size_t>(kBlock); ++t) {
                    const double now = (q == o ? buffer[t].re : buffer[t].im) * scale;
                    const double later = (q == o ? buffer[t + kBlock].re : buffer[t + kBlock].im) * scale;
                    if (static_cast<long>(t) < n) out[q][t] += now + carry[t];
                    carry[t] = later;
                }
            }
        }
        ++block_;
    }

private:
    struct SourcePaths {
        std::vector<std::vector<std::vector<Complex>>> parts;  // [output][part]: spectra, bins 0..kBlock
        std::vector<std::vector<Complex>> history;            // the last input blocks' spectra, a ring
    };
    Fft fft_;
    std::vector<std::vector<double>> carry_;  // each output's overlap into the next block
    std::vector<Complex> buffer_;              // a transform's 2 kBlock points
    std::vector<std::vector<Complex>> sum_;    // each output's spectrum for the block, bins 0..kBlock
    std::vector<SourcePaths> sources_;
    size_t block_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    start(argv[0]);
    std::vector<Source> sources;
    bool half_circle = false, pink = true, has_diffuse = false, has_sensor = false;
    long spacing_cm = ovu_front_ends::kSpacingCm, temperature = ovu_front_ends::kTemperatureC, rate = 16000, seed = 1;
    double diffuse_dbfs = 0.0, sensor_dbfs = 0.0, duration_s = -1.0;
    std::string reference, out_path;
    MicLayout layout{};
    int layout_given = 0;  // bits: --geometry, --spacing-cm, --mics
    // Room options: the one last given of each, and which were given.
    std::string room_option, rt60_option, array_option, distance_option;
    double distance_m = kDefaultDistanceMetres;
    bool distance_unused = false;  // a --distance with no source after it
    // The loudspeaker.
    std::string playback, playback_out;
    double playback_dbfs = -20.0, speaker_azimuth = 270.0, speaker_distance = 0.1, speaker_level = 6.0;
    double speaker_delay_ms = 0.0, speaker_clip = 0.0;
    bool speaker_option = false;  // a --speaker-* or --playback-* option given
    double reference_tail_s = kEarlyReflectionsSeconds;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&] { return option_value(argc, argv, i, a); };
        if (a == "-h" || a == "--help") {
            print_usage();
            return 0;
        } else if (a == "--target" || a == "--interferer") {
            sources.push_back(parse_source(a, value(), a == "--target"));
            sources.back().distance_m = distance_m;
            distance_unused = false;
        } else if (a == "--room") {
            room_option = value();
        } else if (a == "--rt60") {
            rt60_option = value();
        } else if (a == "--array-at") {
            array_option = value();
        } else if (a == "--distance") {
            distance_option = value();
            distance_m = parse_number(a, distance_option, 0.01, 1000.0);
            distance_unused = true;
        } else if (a == "--diffuse") {
            diffuse_dbfs = parse_number(a, value(), -120.0, 0.0);
            has_diffuse = true;
        } else if (a == "--sensor") {
            sensor_dbfs = parse_number(a, value(), -120.0, 0.0);
            has_sensor = true;
        } else if (a == "--noise-color") {
            const std::string v = value();
            if (v == "pink") pink = true;
            else if (v == "white") pink = false;
            else fail("--noise-color is pink or white, not '" + v + "'");
        } else if (a == "--reference") {
            reference = value();
        } else if (a == "--geometry") {
            const std::string v = value();
            if (v == "linear") half_circle = false;
            else if (v == "half-circle") half_circle = true;
            else fail("--geometry is linear or half-circle, not '" + v + "'");
            layout_given |= 1;
        } else if (a == "--spacing-cm") {
            spacing_cm = parse_integer(a, value(), 1, ovu_front_ends::kToolSpacingCmMax);
            layout_given |= 2;
        } else if (a == "--mics") {
            layout = parse_mic_layout(a, value());
            layout_given |= 4;
        } else if (a == "--temperature") {
            temperature = parse_integer(a, value(), ovu_front_ends::kToolTemperatureMin,
                                        ovu_front_ends::kToolTemperatureMax);
        } else if (a == "--rate") {
            rate = parse_integer(a, value(), 1, 1000000);
            if (!rate_supported(rate)) {
                fail("unsupported rate " + std::to_string(rate) + " Hz; supported: " + supported_rates_text());
            }
        } else if (a == "--duration") {
            duration_s = parse_number(a, value(), 0.001, 3600.0);
        } else if (a == "--seed") {
            seed = parse_integer(a, value(), 0, 2147483647L);
        } else if (a == "--reference-tail") {
            reference_tail_s = parse_number(a, value(), 0.0, 10.0);
        } else if (a == "--playback") {
            playback = value();
        } else if (a == "--playback-out") {
            playback_out = value();
            speaker_option = true;
        } else if (a == "--playback-dbfs") {
            playback_dbfs = parse_number(a, value(), -80.0, 0.0);
            speaker_option = true;
        } else if (a == "--speaker-azimuth") {
            speaker_azimuth = parse_number(a, value(), -360.0, 360.0);
            speaker_option = true;
        } else if (a == "--speaker-distance") {
            speaker_distance = parse_number(a, value(), 0.02, 100.0);
            speaker_option = true;
        } else if (a == "--speaker-level") {
            speaker_level = parse_number(a, value(), -60.0, 40.0);
            speaker_option = true;
        } else if (a == "--speaker-delay") {
            speaker_delay_ms = parse_number(a, value(), 0.0, 1000.0);
            speaker_option = true;
        } else if (a == "--speaker-clip") {
            speaker_clip = parse_number(a, value(), 0.0, 100.0);
            speaker_option = true;
        } else if (a.size() > 1 && a[0] == '-') {
            fail("unknown option " + a + " (see --help)");
        } else if (out_path.empty()) {
            out_path = a;
        } else {
            fail("wants one output file; '" + a + "' is one too many");
        }
    }
    if (out_path.empty()) {
        print_usage();
        fail("wants an output file");
    }
    const bool speaker = !playback.empty();
    if (!speaker && speaker_option) fail("the --speaker-* and --playback-* options need --playback");
    if (speaker && playback_out.empty()) {
        if (out_path == "-") fail("--playback-out is needed when the scene goes to standard output");
        const bool wav = out_path.size() > 4 && out_path.compare(out_path.size() - 4, 4, ".wav") == 0;
        playback_out = (wav ? out_path.substr(0, out_path.size() - 4) : out_path) + "-playback.wav";
    }
    if (speaker) {
        if (playback_out == out_path || playback_out == reference) fail("the playback needs a name of its own");
        if (!generated_playback(playback)) {
            check_distinct(playback, out_path);
            check_distinct(playback, playback_out);
        }
    }
    if (sources.empty() && !speaker && !has_diffuse && !has_sensor && duration_s < 0) {
        fail("nothing to simulate: give a source or noise");
    }
    for (const Source& s : sources) {
        check_distinct(s.path, out_path);
        if (!reference.empty()) check_distinct(s.path, reference);
    }
    if (!reference.empty() && reference == out_path) fail("the reference and the scene need different names");

    const double c = 331.0 + 0.6 * static_cast<double>(temperature);
    if ((layout_given & 4) && (layout_given & 3)) fail("--mics replaces --geometry and --spacing-cm; give one or the other");
    const std::vector<Point> mics = (layout_given & 4) ? centred_positions(layout)
                                                       : mic_positions(half_circle, static_cast<double>(spacing_cm) / 100.0);
    const bool in_room = !room_option.empty();
    Room room;
    Vec3 array_at{};
    std::vector<Vec3> room_mics;
    if (!in_room) {
        if (!rt60_option.empty()) fail("--rt60 needs --room");
        if (!array_option.empty()) fail("--array-at needs --room");
        if (!distance_option.empty()) fail("--distance needs --room");
    } else {
        if (distance_unused) {
            fail("--distance " + distance_option + " has no source after it; it sets the distance of the sources "
                 "given after it");
        }
        if (!parse_triple(room_option, 'x', room.size)) {
            fail("--room wants the sizes LxWxH in metres, like 5x4x2.6, not '" + room_option + "'");
        }
        if (!(room.size.x > 0.0 && room.size.y > 0.0 && room.size.z > 0.0) || room.size.x > 1000.0 ||
            room.size.y > 1000.0 || room.size.z > 1000.0) {
            fail("--room sizes must be more than 0 and at most 1000 metres, not '" + room_option + "'");
        }
        if (rt60_option.empty()) fail("--room needs --rt60 (the reverberation time in seconds)");
        room.rt60_s = parse_number("--rt60", rt60_option, 0.01, 10.0);
        const double absorption = sabine_absorption(room.size, room.rt60_s, c);
        if (absorption > 1.0) {
            char shortest[32];
            std::snprintf(shortest, sizeof shortest, "%.3g", room.rt60_s * absorption);
            fail("--rt60 " + rt60_option + " s is shorter than a " + room_text(room.size) +
                 " can have under Sabine's formula (walls that absorb everything give " + shortest + " s)");
        }
        room.reflection = std::sqrt(1.0 - absorption);
        array_at = {0.4 * room.size.x, 0.3 * room.size.y, 1.0};
        if (!array_option.empty() && !parse_triple(array_option, ',', array_at)) {
            fail("--array-at wants X,Y,Z in metres, like 2,1.2,1, not '" + array_option + "'");
        }
        if (!inside(array_at, room.size)) {
            fail("the array centre " + point_text(array_at) + " is outside the " + room_text(room.size) +
                 (array_option.empty() ? " (give --array-at)" : ""));
        }
        for (size_t m = 0; m < mics.size(); ++m) {
            room_mics.push_back({array_at.x + mics[m].x, array_at.y + mics[m].y, array_at.z});
            if (!inside(room_mics.back(), room.size)) {
                fail("microphone " + std::to_string(m) + " of the array at " + point_text(array_at) +
                     " is outside the " + room_text(room.size));
            }
        }
        for (const Source& s : sources) {
            const Vec3 p = source_position(s, array_at);
            const std::string where = "the source " + s.path + " at " + metres_text(s.azimuth_deg) + " degrees, " +
                                      metres_text(s.distance_m) + " m from the array (" + point_text(p) + "),";
            if (!inside(p, room.size)) fail(where + " is outside the " + room_text(room.size));
            for (const Vec3& mic : room_mics) {
                if (distance(p, mic) < 0.01) fail(where + " is within 1 cm of a microphone");
            }
            // The images within reach: a sphere of c RT60 (and the way to
            // the array) over the room's volume.
            const double reach = c * room.rt60_s + s.distance_m + 1.0;
            const double images = 4.0 / 3.0 * kPi * reach * reach * reach / (room.size.x * room.size.y * room.size.z);
            if (images > kMaxImagesPerSource) {
                fail("a " + rt60_option + " s reverberation in a " + room_text(room.size) + " takes about " +
                     std::to_string(std::llround(images / 1e6)) +
                     " million image sources per source, too many; give a shorter --rt60 or a larger room");
            }
        }
    }

    long length = 0;
    for (Source& s : sources) {
        s.file = std::make_unique<InputFile>(s.path);
        InputFile& in = *s.file;
        if (in.channels() != 1) fail(s.path + " has " + std::to_string(in.channels()) + " channels; sources are mono");
        if (in.rate() != rate) {
            fail(s.path + " is at " + std::to_string(in.rate()) + " Hz; the scene is at " + std::to_string(rate) +
                 " Hz (resample the source or give --rate)");
        }
        if (in.frames() < 0) fail(s.path + " is a stream of unknown length; save the source to a file first");
        if (s.has_level) {
            // RMS over the whole source, then read again from the start.
            double e = 0.0;
            std::vector<double> chunk(kBlock);
            for (;;) {
                const sf_count_t got = in.read_double(chunk.data(), kBlock);
                for (sf_count_t i = 0; i < got; ++i) e += chunk[static_cast<size_t>(i)] * chunk[static_cast<size_t>(i)];
                if (got < kBlock) break;
            }
            const double r = in.frames() == 0 ? 0.0 : std::sqrt(e / static_cast<double>(in.frames()));
            if (r == 0.0) fail(s.path + " is silent; it cannot be scaled to a level");
            s.gain = std::pow(10.0, s.level_dbfs / 20.0) / r;
            if (!in.rewind()) fail(s.path + " cannot be read twice to measure its level; save it to a file first");
        }
        if (in.frames() > length) length = static_cast<long>(in.frames());
    }
    if (speaker && !generated_playback(playback)) {
        InputFile in(playback);
        if (in.channels() != 1) fail(playback + " has " + std::to_string(in.channels()) + " channels; the playback is mono");
        if (in.rate() != rate) {
            fail(playback + " is at " + std::to_string(in.rate()) + " Hz; the scene is at " + std::to_string(rate) + " Hz");
        }
        if (in.frames() < 0) fail(playback + " is a stream of unknown length; save the playback to a file first");
        if (in.frames() > length) length = static_cast<long>(in.frames());
    }
    if (duration_s > 0) length = static_cast<long>(std::llround(duration_s * static_cast<double>(rate)));
    if (length == 0) fail("the scene would be empty; give --duration");

    // Open the outputs before the work, so that an unwritable name fails
    // at once.
    OutputFile scene_file(out_path, kMics, static_cast<int>(rate), length);
    std::unique_ptr<OutputFile> reference_file;
    if (!reference.empty()) reference_file = std::make_unique<OutputFile>(reference, 1, static_cast<int>(rate), length);

    auto delays_to = [&](double azimuth_deg) {
        const double az = azimuth_deg * kPi / 180.0;
        std::vector<Delay> d;
        for (const Point& p : mics) {
            d.push_back(make_delay((p.x * std::cos(az) + p.y * std::sin(az)) / c * static_cast<double>(rate), 1.0));
        }
        return d;
    };
    // Every sample a block reads lies within `margin` of it.
    double farthest = 0.0;
    for (const Point& p : mics) farthest = std::max(farthest, std::hypot(p.x, p.y) / c * static_cast<double>(rate));
    const long margin = static_cast<long>(std::ceil(farthest)) + kHalfTaps + 1;

    std::vector<Signal> source_signals(sources.size());
    std::vector<std::vector<Delay>> source_delays;
    for (size_t i = 0; i < sources.size(); ++i) {
        Source& s = sources[i];
        source_signals[i].length = static_cast<long>(s.file->frames());
        source_signals[i].produce = [&s](double* out, size_t n) {
            const auto got = static_cast<size_t>(s.file->read_double(out, static_cast<sf_count_t>(n)));
            if (s.has_level) {
                for (size_t k = 0; k < got; ++k) out[k] *= s.gain;
            }
        };
        source_delays.push_back(delays_to(s.azimuth_deg));
    }
    const Delay centre = make_delay(0.0, 1.0);

    // The loudspeaker: a point source whose direct sound reaches microphone
    // 0 at the level asked over the first target's direct sound there; the
    // playback as sent (written out) and as the loudspeaker radiates it
    // (delayed, perhaps clipped), each from its own reading.
    std::unique_ptr<Playback> sent, radiated;
    std::vector<std::vector<double>> speaker_room_responses;
    std::unique_ptr<OutputFile> playback_file;
    Signal speaker_signal;
    std::vector<Delay> speaker_delays;
    long speaker_reach = 0;  // samples the free-field paths read behind a block
    double speaker_gain = 0.0;
    if (speaker) {
        const double fs = static_cast<double>(rate);
        sent = std::make_unique<Playback>(playback, fs, static_cast<uint32_t>(seed), length, playback_dbfs);
        radiated = std::make_unique<Playback>(playback, fs, static_cast<uint32_t>(seed), length, playback_dbfs);
        double talker_dbfs = -26.0;
        for (const Source& src : sources) {
            if (!src.target || !src.has_level) continue;
            talker_dbfs = src.level_dbfs - (in_room ? 20.0 * std::log10(src.distance_m) : 0.0);
            break;
        }
        const double az = speaker_azimuth * kPi / 180.0;
        const Vec3 where = in_room ? Vec3{array_at.x + speaker_distance * std::cos(az),
                                          array_at.y + speaker_distance * std::sin(az), array_at.z}
                                   : Vec3{speaker_distance * std::cos(az), speaker_distance * std::sin(az), 0.0};
        std::vector<Vec3> at;
        for (size_t m = 0; m < mics.size(); ++m) {
            at.push_back(in_room ? room_mics[m] : Vec3{mics[m].x, mics[m].y, 0.0});
            if (distance(where, at.back()) < 0.01) fail("the loudspeaker is within 1 cm of microphone " + std::to_string(m));
        }
        if (in_room && !inside(where, room.size)) fail("the loudspeaker at " + point_text(where) + " is outside the " + room_text(room.size));
        // Direct sound at microphone 0: gain / r0 times the playback's RMS.
        speaker_gain = std::pow(10.0, (talker_dbfs + speaker_level) / 20.0) * distance(where, at[0]) /
                       std::pow(10.0, playback_dbfs / 20.0);
        const double delay = speaker_delay_ms / 1000.0 * fs;
        const double unit = 4.0 * std::pow(10.0, playback_dbfs / 20.0);
        speaker_signal.length = length;
        speaker_signal.produce = [&radiated, unit, speaker_clip](double* out, size_t n) {
            const long got = radiated->produce(out, n);
            for (size_t k = 0; k < n; ++k) {
                out[k] = static_cast<long>(k) < got ? soft_clip(out[k] * radiated->gain, speaker_clip, unit) : 0.0;
            }
        };
        if (!in_room) {
            for (const Vec3& mic : at) {
                const double r = distance(where, mic);
                const double behind = r / c * fs + delay;
                speaker_delays.push_back(make_delay(-behind, speaker_gain / r));
                speaker_reach = std::max(speaker_reach, static_cast<long>(std::ceil(behind)) + kHalfTaps + 1);
            }
        } else {
            // Through the room, the delay in whole samples ahead of the responses.
            const auto whole = static_cast<size_t>(std::llround(delay));
            double reach = 0.0;
            for (const Vec3& mic : room_mics) reach = std::max(reach, distance(mic, array_at));
            auto responses = room_responses(room, where, room_mics, std::vector<double>(room_mics.size(), room.rt60_s),
                                            array_at, reach, c, fs);
            for (auto& h : responses) {
                for (double& v : h) v *= speaker_gain;
                h.insert(h.begin(), whole, 0.0);
            }
            speaker_room_responses = std::move(responses);
        }
        playback_file = std::make_unique<OutputFile>(playback_out, 1, static_cast<int>(rate), length);
    }

    // In a room: each source's responses to the microphones and, for the
    // reference, to the array centre.
    std::unique_ptr<Convolver> room_paths;
    std::vector<std::vector<double>> room_input;
    if (in_room) {
        room_paths = std::make_unique<Convolver>(kMics + 1);
        double reach = 0.0;
        for (const Vec3& mic : room_mics) reach = std::max(reach, distance(mic, array_at));
        for (const Source& s : sources) {
            const Vec3 p = source_position(s, array_at);
            std::vector<Vec3> points = room_mics;
            std::vector<double> windows(room_mics.size(), room.rt60_s);
            if (s.target && reference_file) {
                points.push_back(array_at);
                windows.push_back(reference_tail_s);
            }
            room_paths->add_source(
                room_responses(room, p, points, windows, array_at, reach, c, static_cast<double>(rate)));
        }
        if (speaker) room_paths->add_source(speaker_room_responses);
        room_input.assign(sources.size() + (speaker ? 1 : 0), std::vector<double>(kBlock, 0.0));
    }

    // The noise generators where each stream starts: the diffuse
    // directions' noise, then each microphone's sensor noise, one after
    // the other from one seed.
    Gaussian g(static_cast<uint32_t>(seed));
    std::vector<Gaussian> diffuse_start, sensor_start;
    std::vector<std::vector<Delay>> diffuse_delays;
    if (has_diffuse) {
        const double offset = 360.0 * (g.raw() / 4294967296.0);
        for (int k = 0; k < kDiffuseDirections; ++k) {
            diffuse_start.push_back(g);
            g.skip(static_cast<unsigned long long>(length));
            diffuse_delays.push_back(delays_to(offset + 360.0 * k / kDiffuseDirections));
        }
    }
    if (has_sensor) {
        for (int m = 0; m < kMics; ++m) {
            sensor_start.push_back(g);
            if (m + 1 < kMics) g.skip(static_cast<unsigned long long>(length));
        }
    }
    auto diffuse_signals = [&] {
        std::vector<Signal> v(diffuse_start.size());
        for (size_t k = 0; k < v.size(); ++k) {
            v[k].length = length;
            v[k].produce = [noise = Noise{diffuse_start[k], pink}](double* out, size_t n) mutable { noise.fill(out, n); };
        }
        return v;
    };

    // The diffuse noise's gain: from its RMS at microphone 0.
    double diffuse_gain = 0.0;
    if (has_diffuse) {
        std::vector<Signal> noise = diffuse_signals();
        std::vector<double> at0(kBlock);
        double e = 0.0;
        for (long t0 = 0; t0 < length; t0 += kBlock) {
            const long n = std::min(kBlock, length - t0);
            std::fill(at0.begin(), at0.end(), 0.0);
            for (size_t k = 0; k < noise.size(); ++k) {
                noise[k].hold(t0 - margin, t0 + n + margin);
                add_delayed(noise[k], diffuse_delays[k][0], t0, n, at0.data());
            }
            for (long i = 0; i < n; ++i) e += at0[static_cast<size_t>(i)] * at0[static_cast<size_t>(i)];
        }
        const double r = std::sqrt(e / static_cast<double>(length));
        diffuse_gain = r > 0.0 ? std::pow(10.0, diffuse_dbfs / 20.0) / r : 0.0;
    }

    std::vector<Signal> noise = diffuse_signals();
    std::vector<Gaussian> sensor = sensor_start;
    const double sensor_level = has_sensor ? std::pow(10.0, sensor_dbfs / 20.0) : 0.0;
    std::vector<std::vector<double>> channel(kMics, std::vector<double>(kBlock)), diffuse(kMics, std::vector<double>(kBlock));
    std::vector<double> clean(kBlock);
    std::vector<int16_t> frame(static_cast<size_t>(kMics * kBlock));
    long clipped = 0;
    Progress progress(true, length);
    for (long t0 = 0; t0 < length; t0 += kBlock) {
        const long n = std::min(kBlock, length - t0);
        const auto count = static_cast<size_t>(n);
        progress.update(t0 + n);
        for (auto& ch : channel) std::fill(ch.begin(), ch.end(), 0.0);
        std::fill(clean.begin(), clean.end(), 0.0);
        if (in_room) {
            std::vector<const double*> inputs;
            for (size_t i = 0; i < sources.size(); ++i) {
                Signal& sig = source_signals[i];
                sig.hold(t0, t0 + n);
                std::vector<double>& in = room_input[i];
                std::fill(in.begin(), in.end(), 0.0);
                const long end = std::min(t0 + n, sig.length);
                for (long t = t0; t < end; ++t) {
                    in[static_cast<size_t>(t - t0)] = sig.held[static_cast<size_t>(t - sig.first)];
                }
                inputs.push_back(in.data());
            }
            if (speaker) {
                speaker_signal.hold(t0, t0 + n);
                std::vector<double>& in = room_input[sources.size()];
                std::fill(in.begin(), in.end(), 0.0);
                for (long t = t0; t < t0 + n; ++t) {
                    in[static_cast<size_t>(t - t0)] = speaker_signal.held[static_cast<size_t>(t - speaker_signal.first)];
                }
                inputs.push_back(in.data());
            }
            std::vector<double*> outputs;
            for (auto& ch : channel) outputs.push_back(ch.data());
            outputs.push_back(clean.data());
            room_paths->process(inputs, n, outputs);
        } else {
            for (size_t i = 0; i < sources.size(); ++i) {
                Signal& sig = source_signals[i];
                sig.hold(t0 - margin, t0 + n + margin);
                for (int m = 0; m < kMics; ++m) {
                    add_delayed(sig, source_delays[i][static_cast<size_t>(m)], t0, n,
                                channel[static_cast<size_t>(m)].data());
                }
                if (sources[i].target) add_delayed(sig, centre, t0, n, clean.data());
            }
            if (speaker) {
                speaker_signal.hold(t0 - speaker_reach, t0 + n + kHalfTaps + 1);
                for (int m = 0; m < kMics; ++m) {
                    add_delayed(speaker_signal, speaker_delays[static_cast<size_t>(m)], t0, n,
                                channel[static_cast<size_t>(m)].data());
                }
            }
        }
        if (has_diffuse) {
            for (auto& d : diffuse) std::fill(d.begin(), d.end(), 0.0);
            for (size_t k = 0; k < noise.size(); ++k) {
                noise[k].hold(t0 - margin, t0 + n + margin);
                for (int m = 0; m < kMics; ++m) {
                    add_delayed(noise[k], diffuse_delays[k][static_cast<size_t>(m)], t0, n,
                                diffuse[static_cast<size_t>(m)].data());
                }
            }
            for (int m = 0; m < kMics; ++m) {
                for (size_t t = 0; t < count; ++t) {
                    channel[static_cast<size_t>(m)][t] += diffuse_gain * diffuse[static_cast<size_t>(m)][t];
                }
            }
        }
        if (has_sensor) {
            for (int m = 0; m < kMics; ++m) {
                for (size_t t = 0; t < count; ++t) {
                    channel[static_cast<size_t>(m)][t] += sensor_level * sensor[static_cast<size_t>(m)].next();
                }
            }
        }
        for (size_t t = 0; t < count; ++t) {
            for (int m = 0; m < kMics; ++m) {
                const double v = channel[static_cast<size_t>(m)][t] * 32768.0;
                if (v >= 32767.5 || v < -32768.5) ++clipped;
                frame[kMics * t + static_cast<size_t>(m)] = to_int16(v);
            }
        }
        scene_file.write(frame.data(), n);
        if (reference_file) {
            for (size_t t = 0; t < count; ++t) frame[t] = to_int16(clean[t] * 32768.0);
            reference_file->write(frame.data(), n);
        }
        if (playback_file) {
            std::vector<double> sent_block(count, 0.0);
            const long got = sent->produce(sent_block.data(), count);
            for (size_t t = 0; t < count; ++t) {
                frame[t] = to_int16(static_cast<long>(t) < got ? sent_block[t] * sent->gain * 32768.0 : 0.0);
            }
            playback_file->write(frame.data(), n);
        }
    }
    if (clipped > 0) warn(std::to_string(clipped) + " samples clipped; lower the levels");
    scene_file.commit();
    if (reference_file) reference_file->commit();
    if (playback_file) playback_file->commit();
    return 0;
}
