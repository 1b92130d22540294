// The steered beam's response to plane waves, on the built-in shapes and on
// caller-given positions: after training on diffuse noise, the response is
// largest toward the look direction, and a source 60 degrees away is well
// below it.
//
// The weights come from the library's own processing (OvuBf_Run on diffuse
// noise, then OvuBf_Setlook and one more adapting frame). The response is
// measured by putting a plane wave, built from the microphones' physical
// positions with the test's own delays, through the library's analysis and
// its beam (bf_analyze_mics, bf_apply_weights) with those weights: the
// path a frame takes up to the beam's spectrum, minus the adaptation that a
// probe sent through OvuBf_Run would cause and the suppressor, which would
// mix its own gain into the figure. A wrong sign or axis in the steering
// would point the beam at a mirror image and fail here, since the probe
// knows nothing of the library's steering.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <complex>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bf/bf_state.h"
#include "fft/stft.h"
#include "spatial/beam.h"
#include "support/bf_fixture.h"
#include "support/lcg.h"
#include "support/plane_wave.h"
#include "support/si_sdr.h"

namespace {

using ovu_test::BfBuffer;
using ovu_test::capture_stdout;
using ovu_test::cplx;

constexpr double kFs = 16000.0;
constexpr double kSoundSpeed = 343.0;  // the default configuration's 20 degrees Celsius
constexpr int kTrainFrames = 150;
constexpr int kSettleFrames = 2;   // after a change of look
constexpr int kMeasureFrames = 24;
constexpr int kBin2k = 64;   // 2000 Hz at 16 kHz
constexpr int kBin4k = 128;  // 4000 Hz

struct Point {
    double x, y;
};

// Four microphone signals of a diffuse field: white plane waves from
// directions spread evenly over the sphere (a Fibonacci lattice), each
// projected onto the array's plane, uncorrelated with one another. Built
// in the frequency domain with exact fractional delays, interleaved, and
// scaled to about rms on each microphone.
std::vector<int16_t> diffuse_noise(const Point* mics, size_t n, double rms, uint32_t seed) {
    constexpr int kDirections = 96;
    std::vector<std::vector<cplx>> spectra(4, std::vector<cplx>(n));
    const double golden = M_PI * (3.0 - std::sqrt(5.0));
    for (int s = 0; s < kDirections; ++s) {
        const double z = 1.0 - (2.0 * s + 1.0) / kDirections;  // sine of the elevation
        const double in_plane = std::sqrt(1.0 - z * z);
        const double az = golden * s;
        const double ux = in_plane * std::cos(az), uy = in_plane * std::sin(az);
        std::vector<cplx> step(4), phasor(4, cplx(1.0, 0.0));
        for (int m = 0; m < 4; ++m) {
            const double advance = (mics[m].x * ux + mics[m].y * uy) / kSoundSpeed;
            step[m] = std::polar(1.0, 2.0 * M_PI * kFs * advance / static_cast<double>(n));
        }
        for (size_t k = 1; k < n / 2; ++k) {
            // A complex Gaussian value per bin, from two uniform pairs.
            double g[2];
            for (double& v : g) {
                double sum = 0.0;
                for (int i = 0; i < 4; ++i) sum += static_cast<double>(ovu_test::lcg_step(seed) >> 8) / 16777216.0 - 0.5;
                v = sum;
            }
            const cplx source(g[0], g[1]);
            for (int m = 0; m < 4; ++m) {
                phasor[m] *= step[m];
                spectra[m][k] += source * phasor[m];
            }
        }
    }
    std::vector<int16_t> out(n * 4);
    for (int m = 0; m < 4; ++m) {
        auto& a = spectra[m];
        for (size_t k = 1; k < n / 2; ++k) a[n - k] = std::conj(a[k]);
        ovu_test::fft_radix2(a, +1);
        double power = 0.0;
        for (const cplx& v : a) power += v.real() * v.real();
        const double scale = rms / std::sqrt(power / static_cast<double>(n));
        for (size_t i = 0; i < n; ++i) out[4 * i + m] = static_cast<int16_t>(std::lround(a[i].real() * scale));
    }
    return out;
}

// Plane waves from every whole degree, analysed once by the library's
// analysis (its own handle holds the transform and the histories), and the
// beam that given weights form of them.
struct Probe {
    static constexpr int kDirections = 360;
    BfBuffer analyser;
    std::vector<std::array<ovu::Complex[4], ovu::kBins>> spectra;  // per azimuth
    double reference[2];  // power of the wave at the origin, bins 64 and 128

    explicit Probe(const Point* mics) : spectra(kDirections) {
        analyser.init(ovu_test::init_param(static_cast<uint32_t>(kFs), 5));
        const Point origin[4] = {};
        analyse(origin, 0.0);
        const auto& x = analyser.state().scratch.mic_spectrum;
        reference[0] = std::norm(cplx(x[kBin2k][0].re, x[kBin2k][0].im));
        reference[1] = std::norm(cplx(x[kBin4k][0].re, x[kBin4k][0].im));
        for (int az = 0; az < kDirections; ++az) {
            analyse(mics, az);
            std::memcpy(spectra[az].data(), analyser.state().scratch.mic_spectrum, sizeof(spectra[az]));
        }
    }

    // A 2 kHz and a 4 kHz tone, each at the centre of its bin, arriving
    // from azimuth_deg: the microphones' histories hold the last 512
    // samples of the wave, with the delay of each microphone's position.
    void analyse(const Point* at, double azimuth_deg) {
        ovu::BfState& s = analyser.state();
        const double az = azimuth_deg * M_PI / 180.0;
        for (int m = 0; m < 4; ++m) {
            const double advance = (at[m].x * std::cos(az) + at[m].y * std::sin(az)) / kSoundSpeed;
            for (int i = 0; i < ovu::kFftSize; ++i) {
                const double t = i / kFs + advance;
                double v = 0.0;
                for (const int k : {kBin2k, kBin4k}) v += 8000.0 * std::cos(2.0 * M_PI * (k * kFs / 512.0) * t);
                s.stft.mic_history[m][i] = static_cast<float>(v);
            }
        }
        ovu::bf_analyze_mics(s.stft, s.fft, s.scratch.work_frame, s.scratch.beam_spectrum, s.scratch.mic_spectrum);
    }

    // The beam's power gain at 2 and 4 kHz for the wave from a whole degree.
    std::array<double, 2> gain(const ovu::BeamState& beam, int azimuth) {
        ovu::BfState& s = analyser.state();
        ovu::bf_apply_weights(beam.weights, spectra[((azimuth % kDirections) + kDirections) % kDirections],
                              s.scratch.beam_spectrum);
        const ovu::Complex y2 = s.scratch.beam_spectrum[kBin2k], y4 = s.scratch.beam_spectrum[kBin4k];
        return {std::norm(cplx(y2.re, y2.im)) / reference[0], std::norm(cplx(y4.re, y4.im)) / reference[1]};
    }
};

struct ArrayCase {
    std::string name;
    int shape;             // OvuBf_Setshape's geometry, or -1 for positions
    Point mics[4];         // where the microphones are, metres
    uint32_t spacing_cm;   // of the built-in shape
    bool linear;           // a direction and its mirror image in x are one
    std::vector<double> looks;
    double offset_2k_deg;  // furthest the 2 kHz maximum may lie from the look
    double rejection_db;   // least drop 60 degrees from the look, 4 kHz
};

// Angle between two directions, degrees, 0 to 180.
double separation(double a, double b) {
    const double d = std::fmod(std::fabs(a - b), 360.0);
    return d > 180.0 ? 360.0 - d : d;
}

// A direction of the linear array's half plane, 0 to 180.
double fold(double a) {
    const double d = std::fmod(std::fmod(a, 360.0) + 360.0, 360.0);
    return d > 180.0 ? 360.0 - d : d;
}

std::vector<double> every(double from, double to, double step) {
    std::vector<double> v;
    for (double a = from; a <= to + 1e-9; a += step) v.push_back(a);
    return v;
}

std::vector<ArrayCase> array_cases() {
    constexpr double across = 0.065;  // the square's diagonal and the circle's diameter
    const double side = across / std::sqrt(2.0);
    auto on_circle = [](double radius, double deg, Point centre = {0, 0}) {
        return Point{centre.x + radius * std::cos(deg * M_PI / 180.0), centre.y + radius * std::sin(deg * M_PI / 180.0)};
    };
    constexpr double d = 0.04, r = 0.025;
    return {
        // 4 cm, not the usual 5: at 4 kHz a 5 cm line has a grating lobe
        // as strong as the look (at 150 degrees for a look of 30), as any
        // beam of that spacing does. At 2 kHz the beam is wide and the
        // noise field's shaping pulls the maximum of a look off broadside
        // toward the line's end: with the window's covariance (identity
        // plus the diffuse coherence over its trace) a look of 30 degrees
        // peaks at 20.5 on a 4 cm line and 24.5 on a 5 cm one.
        {"linear 4 cm", 0, {{-1.5 * d, 0}, {-0.5 * d, 0}, {0.5 * d, 0}, {1.5 * d, 0}}, 4, true, every(30, 150, 30),
         15.0, 10.0},
        // Only 2.2 cm deep and 5 cm wide: its 2 kHz maximum is pulled as the
        // line's is (a look of 30 peaks at 22.5 degrees, of 60 at 54.5, in
        // the same model), and at 4 kHz its beam is about as wide as
        // delay-and-sum's on the shape: 3 to 18 dB down 60 degrees away.
        {"half circle 5 cm", 1, {on_circle(r, 180), on_circle(r, 120), on_circle(r, 60), on_circle(r, 0)}, 5, false,
         every(0, 180, 30), 15.0, 3.0},
        // A board's coordinates: one corner at the origin, the library
        // centres them. 6.5 cm across: a square of 6.5 cm a side would be
        // spaced above half a wavelength at 4 kHz, and a source 60 degrees
        // from a diagonal look is then only 5 dB down.
        {"square 6.5 cm across", -1, {{0, 0}, {side, 0}, {side, side}, {0, side}}, 5, false, every(0, 315, 45), 5.0,
         10.0},
        // Its centre away from the origin, and the microphones clockwise.
        {"circle 6.5 cm", -1,
         {on_circle(0.5 * across, 0, {0.1, -0.2}), on_circle(0.5 * across, 270, {0.1, -0.2}),
          on_circle(0.5 * across, 180, {0.1, -0.2}), on_circle(0.5 * across, 90, {0.1, -0.2})},
         5, false, every(0, 315, 45), 5.0, 10.0},
    };
}

TEST(SteeredResponse, LargestTowardTheLookAndTenDecibelsDownSixtyDegreesAway) {
    for (const ArrayCase& a : array_cases()) {
        ovu_test::BfRunner r(ovu_test::default_config(), ovu_test::init_param(static_cast<uint32_t>(kFs), a.spacing_cm),
                             a.shape < 0 ? 0 : a.shape);
        if (a.shape < 0) {
            float xy[8];
            for (int m = 0; m < 4; ++m) {
                xy[2 * m] = static_cast<float>(a.mics[m].x);
                xy[2 * m + 1] = static_cast<float>(a.mics[m].y);
            }
            ASSERT_EQ(OvuBf_Setgeometry(r.data(), xy), BF_OK) << a.name;
        }
        const size_t frames = kTrainFrames + (kSettleFrames + kMeasureFrames) * a.looks.size();
        const auto noise = diffuse_noise(a.mics, 65536, 2000.0, 7);
        ASSERT_LE(frames * 128, noise.size() / 4);
        int frame = 0;
        auto run = [&](int count) {
            for (int f = 0; f < count; ++f, ++frame) ASSERT_EQ(r.run(&noise[static_cast<size_t>(frame) * 512]), BF_OK);
        };
        run(kTrainFrames);

        Probe probe(a.mics);
        for (const double look_deg : a.looks) {
            const int look = static_cast<int>(look_deg);
            ASSERT_EQ(OvuBf_Setlook(r.data(), static_cast<float>(look)), BF_OK);
            run(kSettleFrames);  // each frame solves with the new look; the statistics carry on
            // The power over a few solves, as a probe heard over that time
            // would measure it: each solve's weights follow the window of
            // noise frames and scatter about the beam's typical response.
            std::vector<std::array<double, 2>> power(Probe::kDirections, {0.0, 0.0});
            for (int f = 0; f < kMeasureFrames; ++f) {
                run(1);
                for (int az = 0; az < Probe::kDirections; ++az) {
                    const auto g = probe.gain(r.state().beam, az);
                    power[az][0] += g[0] / kMeasureFrames;
                    power[az][1] += g[1] / kMeasureFrames;
                }
                // Unit gain toward the look on every solve: the steering
                // matches the wave the probe builds.
                EXPECT_NEAR(10.0 * std::log10(probe.gain(r.state().beam, look)[1]), 0.0, 0.1) << a.name << " " << look;
            }
            const std::string where = a.name + ", look " + std::to_string(look);
            // The maximum over the directions the array tells apart.
            const double target = a.linear ? fold(look) : look;
            for (int i = 0; i < 2; ++i) {
                int best = 0;
                for (int az = 0; az <= (a.linear ? 180 : 359); ++az) {
                    if (power[az][i] > power[best][i]) best = az;
                }
                EXPECT_LE(separation(best, target), i == 0 ? a.offset_2k_deg : 5.0)
                    << where << ": " << 2 * (i + 1) << " kHz maximum at " << best;
                std::printf("%-20s look %3d: %d kHz maximum at %d\n", a.name.c_str(), look, 2 * (i + 1), best);
            }
            const auto db = [&](int az) { return 10.0 * std::log10(power[(az + 360) % 360][1]); };
            for (const int away : {look - 60, look + 60}) {
                // On the line, one of the two may be the look's mirror image.
                if (a.linear && separation(fold(away), target) < 59.0) continue;
                EXPECT_LE(db(away), db(look) - a.rejection_db) << where << ": 4 kHz at " << away;
                std::printf("%-20s look %3d: %5.1f dB at %4d\n", a.name.c_str(), look, db(away) - db(look), away);
            }
        }
    }
}

using ovu_test::si_sdr_db;

// A talker at 40 degrees on a square, in diffuse noise 10 dB below it, with
// every frame adapting (the default): steered at the talker, the beam keeps
// it at unit gain; steered at 90 degrees, it treats the talker as noise to
// be minimised and cancels much of it.
TEST(SteeredResponse, ATalkerAtFortyDegreesOnASquareGainsWhenTheBeamLooksAtIt) {
    constexpr size_t kLength = 65536;
    constexpr int kLatency = 768;
    constexpr int kFirstMeasured = 250;
    const double side = 0.065 / std::sqrt(2.0);
    const Point mics[4] = {{-side / 2, -side / 2}, {side / 2, -side / 2}, {side / 2, side / 2}, {-side / 2, side / 2}};
    auto talker = ovu_test::white_noise(kLength, 3000.0, 31);
    for (size_t i = 0; i < kLength; ++i) {
        if ((i / 8000) % 2 == 1) talker[i] *= 0.05;  // half a second of talk, half a second of pause
    }
    const auto noise = diffuse_noise(mics, kLength, 3000.0 * std::pow(10.0, -10.0 / 20.0), 32);
    std::vector<int16_t> input(kLength * 4);
    for (int m = 0; m < 4; ++m) {
        const auto heard = ovu_test::at_microphone(talker, kFs, mics[m].x, mics[m].y, 40.0, kSoundSpeed);
        for (size_t i = 0; i < kLength; ++i) {
            input[4 * i + m] = static_cast<int16_t>(std::lround(heard[i] + noise[4 * i + m]));
        }
    }
    float xy[8];
    for (int m = 0; m < 4; ++m) {
        xy[2 * m] = static_cast<float>(mics[m].x);
        xy[2 * m + 1] = static_cast<float>(mics[m].y);
    }
    double sdr[2] = {};
    for (int i = 0; i < 2; ++i) {
        ovu_test::BfRunner r(ovu_test::default_config(), ovu_test::init_param(static_cast<uint32_t>(kFs), 5), 0);
        ASSERT_EQ(OvuBf_Setgeometry(r.data(), xy), BF_OK);
        ASSERT_EQ(OvuBf_Setlook(r.data(), i == 0 ? 40.0f : 90.0f), BF_OK);
        std::vector<double> out;
        for (size_t f = 0; f + 1 < kLength / 128; ++f) {
            ASSERT_EQ(r.run(&input[f * 512]), BF_OK);
            out.insert(out.end(), r.output.begin(), r.output.end());
        }
        std::vector<double> reference, output;
        for (size_t t = kFirstMeasured * 128; t + kLatency < out.size(); ++t) {
            reference.push_back(talker[t]);  // as heard at the square's centre
            output.push_back(out[t + kLatency]);
        }
        sdr[i] = si_sdr_db(output, reference);
    }
    std::printf("talker at 40 degrees: SI-SDR %.1f dB looking at 40, %.1f dB looking at 90\n", sdr[0], sdr[1]);
    EXPECT_GE(sdr[0] - sdr[1], 4.0);
}

}  // namespace
