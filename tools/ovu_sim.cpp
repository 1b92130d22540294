// ovu-sim: makes a four-channel test scene for the array. Mono sources are
// placed at azimuths as far-field plane waves (exact fractional delays by
// windowed-sinc interpolation; samples before the start and after the end
// are silence, nothing wraps around), then diffuse noise (many independent
// plane waves from all azimuths in the array's plane) and independent
// sensor noise are added at given levels. Also writes the clean reference:
// the target sources as they arrive at the array's centre.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

const char kUsage[] =
    "usage: ovu-sim [options] OUT.wav\n"
    "\n"
    "Writes a four-channel 16-bit scene for the array. OUT.wav and CLEAN.wav may be -\n"
    "(standard output), a symbolic link (its target is written), a device or a pipe; an\n"
    "existing file keeps its mode and owner, and one without write permission is refused\n"
    "(for root too).\n"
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
    std::vector<double> samples;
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

// out[n] += gain * s(n + advance), s read between its samples with a
// Kaiser-windowed sinc; outside the source there is silence.
void add_shifted(const std::vector<double>& s, double advance, double gain, std::vector<double>& out) {
    const long n_out = static_cast<long>(out.size()), n_in = static_cast<long>(s.size());
    const double whole = std::floor(advance);
    const long shift = static_cast<long>(whole);
    const double frac = advance - whole;
    if (frac == 0.0) {
        for (long n = 0; n < n_out; ++n) {
            const long k = n + shift;
            if (k >= 0 && k < n_in) out[static_cast<size_t>(n)] += gain * s[static_cast<size_t>(k)];
        }
        return;
    }
    // s(n + shift + frac) = sum_j s[n + shift + j] h(frac - j), j in [-31, 32].
    static const double i0_beta = bessel_i0(kKaiserBeta);
    double h[2 * kHalfTaps];
    for (int j = -kHalfTaps + 1; j <= kHalfTaps; ++j) {
        const double x = frac - j;
        const double r = x / kHalfTaps;
        const double window = std::fabs(r) < 1.0 ? bessel_i0(kKaiserBeta * std::sqrt(1.0 - r * r)) / i0_beta : 0.0;
        h[j + kHalfTaps - 1] = gain * std::sin(kPi * x) / (kPi * x) * window;
    }
    for (long n = 0; n < n_out; ++n) {
        const long base = n + shift;
        if (base + kHalfTaps < 0 || base - kHalfTaps + 1 >= n_in) continue;
        double acc = 0.0;
        for (int j = -kHalfTaps + 1; j <= kHalfTaps; ++j) {
            const long k = base + j;
            if (k >= 0 && k < n_in) acc += s[static_cast<size_t>(k)] * h[j + kHalfTaps - 1];
        }
        out[static_cast<size_t>(n)] += acc;
    }
}

double rms(const std::vector<double>& v) {
    double e = 0.0;
    for (double x : v) e += x * x;
    return v.empty() ? 0.0 : std::sqrt(e / static_cast<double>(v.size()));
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

private:
    std::mt19937 engine_;
    bool have_spare_ = false;
    double spare_ = 0.0;
};

std::vector<double> noise(Gaussian& g, size_t n, bool pink) {
    std::vector<double> v(n);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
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
    return v;
}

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

    size_t length = 0;
    for (Source& s : sources) {
        InputFile in(s.path);
        if (in.channels() != 1) fail(s.path + " has " + std::to_string(in.channels()) + " channels; sources are mono");
        if (in.rate() != rate) {
            fail(s.path + " is at " + std::to_string(in.rate()) + " Hz; the scene is at " + std::to_string(rate) +
                 " Hz (resample the source or give --rate)");
        }
        if (in.frames() < 0) fail(s.path + " is a stream of unknown length; save the source to a file first");
        s.samples = in.read_all_double();
        if (s.has_level) {
            const double r = rms(s.samples);
            if (r == 0.0) fail(s.path + " is silent; it cannot be scaled to a level");
            const double g = std::pow(10.0, s.level_dbfs / 20.0) / r;
            for (double& x : s.samples) x *= g;
        }
        if (s.samples.size() > length) length = s.samples.size();
    }
    if (duration_s > 0) length = static_cast<size_t>(std::llround(duration_s * static_cast<double>(rate)));
    if (length == 0) fail("the scene would be empty; give --duration");

    // Open the outputs before the work, so that an unwritable name fails
    // at once.
    const auto frames = static_cast<sf_count_t>(length);
    OutputFile scene_file(out_path, kMics, static_cast<int>(rate), frames);
    std::unique_ptr<OutputFile> reference_file;
    if (!reference.empty()) reference_file = std::make_unique<OutputFile>(reference, 1, static_cast<int>(rate), frames);

    const double c = 331.0 + 0.6 * static_cast<double>(temperature);
    const std::vector<Point> mics = mic_positions(half_circle, static_cast<double>(spacing_cm) / 100.0);
    std::vector<std::vector<double>> channel(kMics, std::vector<double>(length, 0.0));
    std::vector<double> clean(length, 0.0);
    auto place = [&](const std::vector<double>& s, double azimuth_deg, double gain) {
        const double az = azimuth_deg * kPi / 180.0;
        for (int m = 0; m < kMics; ++m) {
            const Point& p = mics[static_cast<size_t>(m)];
            const double advance = (p.x * std::cos(az) + p.y * std::sin(az)) / c * static_cast<double>(rate);
            add_shifted(s, advance, gain, channel[static_cast<size_t>(m)]);
        }
    };
    for (const Source& s : sources) {
        place(s.samples, s.azimuth_deg, 1.0);
        if (s.target) add_shifted(s.samples, 0.0, 1.0, clean);
    }

    Gaussian g(static_cast<uint32_t>(seed));
    if (has_diffuse) {
        std::vector<std::vector<double>> diffuse(kMics, std::vector<double>(length, 0.0));
        std::swap(diffuse, channel);
        const double offset = 360.0 * (g.raw() / 4294967296.0);
        for (int k = 0; k < kDiffuseDirections; ++k) {
            place(noise(g, length, pink), offset + 360.0 * k / kDiffuseDirections, 1.0);
        }
        std::swap(diffuse, channel);
        const double r = rms(diffuse[0]);
        const double gain = r > 0.0 ? std::pow(10.0, diffuse_dbfs / 20.0) / r : 0.0;
        for (int m = 0; m < kMics; ++m) {
            for (size_t n = 0; n < length; ++n) channel[static_cast<size_t>(m)][n] += gain * diffuse[static_cast<size_t>(m)][n];
        }
    }
    if (has_sensor) {
        const double level = std::pow(10.0, sensor_dbfs / 20.0);
        for (int m = 0; m < kMics; ++m) {
            for (size_t n = 0; n < length; ++n) channel[static_cast<size_t>(m)][n] += level * g.next();
        }
    }

    long clipped = 0;
    std::vector<int16_t> frame(kMics * 1024);
    for (size_t start = 0; start < length; start += 1024) {
        const size_t n = length - start < 1024 ? length - start : 1024;
        for (size_t t = 0; t < n; ++t) {
            for (int m = 0; m < kMics; ++m) {
                const double v = channel[static_cast<size_t>(m)][start + t] * 32768.0;
                if (v >= 32767.5 || v < -32768.5) ++clipped;
                frame[kMics * t + static_cast<size_t>(m)] = to_int16(v);
            }
        }
        scene_file.write(frame.data(), static_cast<sf_count_t>(n));
        if (reference_file) {
            for (size_t t = 0; t < n; ++t) frame[t] = to_int16(clean[start + t] * 32768.0);
            reference_file->write(frame.data(), static_cast<sf_count_t>(n));
        }
    }
    if (clipped > 0) warn(std::to_string(clipped) + " samples clipped; lower the levels");
    scene_file.commit();
    if (reference_file) reference_file->commit();
    return 0;
}
