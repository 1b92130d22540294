// ovu-sim: makes a four-channel test scene for the array. Mono sources are
// placed at azimuths as far-field plane waves (exact fractional delays by
// windowed-sinc interpolation; samples before the start and after the end
// are silence, nothing wraps around), then diffuse noise (many independent
// plane waves from all azimuths in the array's plane) and independent
// sensor noise are added at given levels. Also writes the clean reference:
// the target sources as they arrive at the array's centre.
//
// The scene is computed in blocks: sources are read and noise generated in
// order and held only around the block in use, so memory does not grow
// with the length. The diffuse noise's level is set from its RMS over the
// whole scene, which a first pass measures.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tool_common.h"

using namespace ovu_tools;

namespace {

constexpr int kMics = 4;
constexpr int kHalfTaps = 32;  // interpolation kernel: 64 taps
constexpr double kKaiserBeta = 8.0;
constexpr int kDiffuseDirections = 32;
constexpr double kPi = 3.14159265358979323846;
constexpr long kBlock = 8192;  // samples per channel computed at a time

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
    "  --geometry linear|half-circle microphone layout (linear)\n"
    "  --spacing-cm N                microphone spacing in centimetres (5)\n"
    "  --temperature C               air temperature in degrees Celsius (20)\n"
    "  --rate R                      sample rate: 8000, 16000, 32000 or 48000 (16000);\n"
    "                                the sources must have it\n"
    "  --duration S                  length in seconds (the longest source)\n"
    "  --seed N                      noise seed (1)\n";

struct Source {
    std::string path;
    double azimuth_deg = 90.0;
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

}  // namespace

int main(int argc, char** argv) {
    start(argv[0]);
    std::vector<Source> sources;
    bool half_circle = false, pink = true, has_diffuse = false, has_sensor = false;
    long spacing_cm = 5, temperature = 20, rate = 16000, seed = 1;
    double diffuse_dbfs = 0.0, sensor_dbfs = 0.0, duration_s = -1.0;
    std::string reference, out_path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&] { return option_value(argc, argv, i, a); };
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stderr);
            return 0;
        } else if (a == "--target" || a == "--interferer") {
            sources.push_back(parse_source(a, value(), a == "--target"));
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
        } else if (a == "--spacing-cm") {
            spacing_cm = parse_integer(a, value(), 1, 100);
        } else if (a == "--temperature") {
            temperature = parse_integer(a, value(), -40, 60);
        } else if (a == "--rate") {
            rate = parse_integer(a, value(), 1, 1000000);
            if (!rate_supported(rate)) {
                fail("unsupported rate " + std::to_string(rate) + " Hz; supported: " + supported_rates_text());
            }
        } else if (a == "--duration") {
            duration_s = parse_number(a, value(), 0.001, 3600.0);
        } else if (a == "--seed") {
            seed = parse_integer(a, value(), 0, 2147483647L);
        } else if (a.size() > 1 && a[0] == '-') {
            fail("unknown option " + a + " (see --help)");
        } else if (out_path.empty()) {
            out_path = a;
        } else {
            fail("wants one output file; '" + a + "' is one too many");
        }
    }
    if (out_path.empty()) {
        std::fputs(kUsage, stderr);
        fail("wants an output file");
    }
    if (sources.empty() && !has_diffuse && !has_sensor && duration_s < 0) fail("nothing to simulate: give a source or noise");
    for (const Source& s : sources) {
        check_distinct(s.path, out_path);
        if (!reference.empty()) check_distinct(s.path, reference);
    }
    if (!reference.empty() && reference == out_path) fail("the reference and the scene need different names");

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
    if (duration_s > 0) length = static_cast<long>(std::llround(duration_s * static_cast<double>(rate)));
    if (length == 0) fail("the scene would be empty; give --duration");

    // Open the outputs before the work, so that an unwritable name fails
    // at once.
    OutputFile scene_file(out_path, kMics, static_cast<int>(rate), length);
    std::unique_ptr<OutputFile> reference_file;
    if (!reference.empty()) reference_file = std::make_unique<OutputFile>(reference, 1, static_cast<int>(rate), length);

    const double c = 331.0 + 0.6 * static_cast<double>(temperature);
    const std::vector<Point> mics = mic_positions(half_circle, static_cast<double>(spacing_cm) / 100.0);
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
    for (long t0 = 0; t0 < length; t0 += kBlock) {
        const long n = std::min(kBlock, length - t0);
        const auto count = static_cast<size_t>(n);
        for (auto& ch : channel) std::fill(ch.begin(), ch.end(), 0.0);
        std::fill(clean.begin(), clean.end(), 0.0);
        for (size_t i = 0; i < sources.size(); ++i) {
            Signal& sig = source_signals[i];
            sig.hold(t0 - margin, t0 + n + margin);
            for (int m = 0; m < kMics; ++m) {
                add_delayed(sig, source_delays[i][static_cast<size_t>(m)], t0, n, channel[static_cast<size_t>(m)].data());
            }
            if (sources[i].target) add_delayed(sig, centre, t0, n, clean.data());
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
    }
    if (clipped > 0) warn(std::to_string(clipped) + " samples clipped; lower the levels");
    scene_file.commit();
    if (reference_file) reference_file->commit();
    return 0;
}
