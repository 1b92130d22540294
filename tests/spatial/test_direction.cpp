// Direction estimate: plane waves at known azimuths, built bin by bin (and
// once through the library's own analysis), for the built-in arrays, a
// square and a circle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fft/stft.h"
#include "spatial/direction.h"
#include "spatial/geometry.h"
#include "support/bf_fixture.h"
#include "support/lcg.h"
#include "support/plane_wave.h"

namespace ovu {
namespace {

using cplx = std::complex<double>;
constexpr double kSpeed = 343.0;

enum class Shape { kLinear, kHalfCircle, kSquare, kCircle, kWideLinear };

const char* shape_name(Shape s) {
    switch (s) {
        case Shape::kLinear: return "linear 5 cm";
        case Shape::kHalfCircle: return "half circle 5 cm";
        case Shape::kSquare: return "square 6.5 cm";
        case Shape::kCircle: return "circle 6.5 cm";
        case Shape::kWideLinear: return "linear 20 cm";
    }
    return "";
}

struct Array {
    MicPosition pos[kMics];
    bool linear;
};

Array make_array(Shape s) {
    Array a{};
    a.linear = s == Shape::kLinear || s == Shape::kWideLinear;
    switch (s) {
        case Shape::kLinear: bf_place_linear(0.05f, a.pos); break;
        case Shape::kWideLinear: bf_place_linear(0.2f, a.pos); break;
        case Shape::kHalfCircle: bf_place_half_circle(0.05f, a.pos); break;
        case Shape::kSquare: {
            // Side 6.5 cm, centred, sides along the axes.
            const float h = 0.0325f;
            const MicPosition square[kMics] = {{-h, -h}, {h, -h}, {h, h}, {-h, h}};
            std::copy(square, square + kMics, a.pos);
            break;
        }
        case Shape::kCircle:
            // Diameter 6.5 cm, microphones at 0, 90, 180 and 270 degrees.
            for (int m = 0; m < kMics; ++m) {
                const double phi = M_PI / 2.0 * m;
                a.pos[m] = {static_cast<float>(0.0325 * std::cos(phi)), static_cast<float>(0.0325 * std::sin(phi))};
            }
            break;
    }
    return a;
}

// One frame's four spectra, bin by bin.
struct Spectrum {
    Complex bins[kBins][kMics];
    Complex* operator[](int k) { return bins[k]; }
};

// Seeded complex Gaussian values of unit power.
struct Gaussian {
    uint32_t seed;
    double uniform() {
        ovu_test::lcg_step(seed);
        return (static_cast<double>(seed >> 8) + 0.5) / 16777216.0;
    }
    cplx next() {
        const double r = std::sqrt(-std::log(uniform()));
        const double phi = 2.0 * M_PI * uniform();
        return std::polar(r, phi);
    }
};

// The four spectra of frames in which one plane wave (a random complex
// amplitude per bin and frame, like speech's) arrives from an azimuth, with
// uncorrelated noise at a given SNR and, optionally, a cylindrically
// diffuse field (32 plane waves from directions around the circle with
// independent amplitudes) at another.
struct Scene {
    uint32_t rate = 16000;
    Array array;
    double source_deg = 90.0;
    double snr_db = 10.0;          // source over the uncorrelated noise, per microphone and bin
    bool source = true;
    double diffuse_snr_db = 1e9;   // source (unit power) over the diffuse field; huge: none
    // A reflection of the source: its gain, delay and azimuth.
    double reflection_gain = 0.0;
    double reflection_delay = 0.0;  // seconds
    double reflection_deg = 0.0;
    // A second source from elsewhere (a steady noise), this far below the
    // source's unit power in every bin; huge: none.
    double noise_source_db = 1e9;
    double noise_source_deg = 0.0;
    Gaussian random{12345u};

    static constexpr int kDiffuseWaves = 32;

    // e^(j omega_k (r_m . u) / c): the factor a wave from azimuth deg carries.
    cplx factor(double deg, int k, int m) const {
        const double az = deg * M_PI / 180.0;
        const double omega = 2.0 * M_PI * static_cast<double>(k) * rate / kFftSize;
        const double p = array.pos[m].x * std::cos(az) + array.pos[m].y * std::sin(az);
        return std::polar(1.0, omega * p / kSpeed);
    }

    void frame(Spectrum& spectrum) {
        const double noise = std::pow(10.0, -snr_db / 20.0);
        const double steady = std::pow(10.0, -noise_source_db / 20.0);
        const double diffuse = std::pow(10.0, -diffuse_snr_db / 20.0) / std::sqrt(double{kDiffuseWaves});
        const bool has_diffuse = diffuse_snr_db < 1e8;
        for (int k = 0; k < kBins; ++k) {
            cplx x[kMics] = {};
            if (source) {
                const cplx a = random.next();
                for (int m = 0; m < kMics; ++m) x[m] += a * factor(source_deg, k, m);
                if (reflection_gain > 0.0) {
                    const double omega = 2.0 * M_PI * static_cast<double>(k) * rate / kFftSize;
                    const cplx r = a * std::polar(reflection_gain, -omega * reflection_delay);
                    for (int m = 0; m < kMics; ++m) x[m] += r * factor(reflection_deg, k, m);
                }
            }
            if (noise_source_db < 1e8) {
                const cplx a = random.next() * steady;
                for (int m = 0; m < kMics; ++m) x[m] += a * factor(noise_source_deg, k, m);
            }
            if (has_diffuse) {
                for (int q = 0; q < kDiffuseWaves; ++q) {
                    const cplx a = random.next() * diffuse;
                    const double deg = 360.0 * (q + 0.37) / kDiffuseWaves;
                    for (int m = 0; m < kMics; ++m) x[m] += a * factor(deg, k, m);
                }
            }
            for (int m = 0; m < kMics; ++m) {
                x[m] += random.next() * noise;
                // The scale of 16-bit frames through the 512-point analysis.
                spectrum[k][m] = {static_cast<float>(1e4 * x[m].real()), static_cast<float>(1e4 * x[m].imag())};
            }
        }
    }
};

SteeringGeometry geometry_of(const Array& a, uint32_t rate) {
    return SteeringGeometry{rate, static_cast<float>(kSpeed), std::span<const MicPosition, kMics>(a.pos)};
}

std::span<const Complex[kMics], kBins> view(const Spectrum& s) { return s.bins; }

// Frames without speech until the evaluation under way has finished.
void settle(DirectionState& dir, const Spectrum& spectrum) {
    for (int i = 0; i < 64 && (dir.running != 0 || dir.pending != 0); ++i) direction_update(dir, view(spectrum), false);
    ASSERT_EQ(dir.running, 0);
}

// Runs speech frames of the scene and settles; returns the estimate.
struct Estimate {
    bool exists = false;
    float azimuth = 0.0f;
    float confidence = 0.0f;
};

Estimate run_speech(DirectionState& dir, Scene& scene, int frames) {
    Spectrum spectrum;
    for (int f = 0; f < frames; ++f) {
        scene.frame(spectrum);
        direction_update(dir, view(spectrum), true);
    }
    settle(dir, spectrum);
    Estimate e;
    e.exists = direction_estimate(dir, e.azimuth, e.confidence);
    return e;
}

// What a line measures is the delay along it, cos(azimuth), which moves
// least toward the ends: its error as the angle that moves the delay by as
// much at broadside, in degrees.
double delay_error(double a, double b) {
    return std::fabs(std::cos(a * M_PI / 180.0) - std::cos(b * M_PI / 180.0)) * 180.0 / M_PI;
}

// Angle between two azimuths in degrees, 0..180.
double angle_error(double a, double b) {
    double d = std::fmod(std::fabs(a - b), 360.0);
    return d > 180.0 ? 360.0 - d : d;
}

TEST(Direction, BandGridAndDelaysAtEveryRate) {
    const Array a = make_array(Shape::kLinear);
    for (uint32_t rate : {8000u, 16000u, 32000u, 48000u}) {
        DirectionState dir;
        direction_configure(dir, geometry_of(a, rate), true);
        const double bin_hz = rate / 512.0;
        const double top = std::min(0.45 * rate, 8000.0);
        EXPECT_GE(dir.first_bin * bin_hz, 300.0) << rate;
        EXPECT_LT((dir.first_bin - 1) * bin_hz, 300.0) << rate;
        const int last = dir.bin_index[dir.bin_count - 1];
        EXPECT_LE(last * bin_hz, top) << rate;
        EXPECT_GT((last + dir.bin_stride) * bin_hz, top) << rate;  // the band reaches its top within a stride
        EXPECT_LE(dir.bin_count, kDirectionBins);
        EXPECT_GE(dir.bin_count, 40) << rate;
        EXPECT_EQ(dir.grid_count, 91);
        EXPECT_EQ(dir.grid_start_deg, 0.0f);
        // At least eight delay points per period of the band's top, and
        // the longest pair (15 cm) within the rows.
        EXPECT_LE(dir.delay_step * last * bin_hz, 1.0 / 8.0 + 1e-6) << rate;
        EXPECT_LE(dir.lag_count, kDirectionMaxLag);
        EXPECT_GE(dir.pair_extent[2] * dir.delay_step * kSpeed, 0.15) << rate;
    }
    DirectionState dir;
    // An aperture of 60 cm: the band's top comes down to keep four delay
    // points per period of it within the rows.
    direction_configure(dir, geometry_of(make_array(Shape::kWideLinear), 16000), true);
    const double wide_top = dir.bin_index[dir.bin_count - 1] * 16000.0 / 512.0;
    EXPECT_LT(wide_top, 4300.0);
    EXPECT_GT(wide_top, 4000.0);
    EXPECT_LE(dir.delay_step * wide_top, 0.25 + 1e-6);
    EXPECT_EQ(dir.lag_count, kDirectionMaxLag);

    direction_configure(dir, geometry_of(make_array(Shape::kSquare), 16000), false);
    EXPECT_EQ(dir.grid_count, 180);
    EXPECT_EQ(dir.full_circle, 1);

    EXPECT_TRUE(direction_is_collinear(make_array(Shape::kLinear).pos));
    EXPECT_FALSE(direction_is_collinear(make_array(Shape::kHalfCircle).pos));
    EXPECT_FALSE(direction_is_collinear(make_array(Shape::kSquare).pos));
    // A line along y starts its half plane at 90 degrees.
    Array along_y{};
    for (int m = 0; m < kMics; ++m) along_y.pos[m] = {0.0f, 0.02f * static_cast<float>(m)};
    EXPECT_TRUE(direction_is_collinear(along_y.pos));
    direction_configure(dir, geometry_of(along_y, 16000), true);
    EXPECT_FLOAT_EQ(dir.grid_start_deg, 90.0f);
}

struct AccuracyCase {
    Shape shape;
    uint32_t rate;
    double snr_db;
    double tolerance_deg;
};

class DirectionAccuracy : public ::testing::TestWithParam<AccuracyCase> {};

// One talker from azimuths across the range, uncorrelated noise, 0.8 s of
// speech: the estimate within the tolerance at every azimuth, and
// confident. The linear array reports the mirror image of a talker behind
// it (-theta as theta), and its error is taken in the delay it measures.
TEST_P(DirectionAccuracy, WithinToleranceAcrossAzimuths) {
    const AccuracyCase c = GetParam();
    const Array a = make_array(c.shape);
    std::vector<double> errors;
    for (double az = -175.0; az <= 180.0; az += 12.5) {
        DirectionState dir;
        direction_configure(dir, geometry_of(a, c.rate), a.linear);
        Scene scene;
        scene.rate = c.rate;
        scene.array = a;
        scene.source_deg = az;
        scene.snr_db = c.snr_db;
        scene.random.seed = 1000u + static_cast<uint32_t>(az + 360.0);
        const int frames = static_cast<int>(0.8 * c.rate / kFrameSamples);
        const Estimate e = run_speech(dir, scene, frames);
        ASSERT_TRUE(e.exists);
        const double want = a.linear ? std::fabs(az) : az;
        const double tolerance = c.tolerance_deg;
        const double err = a.linear ? delay_error(e.azimuth, want) : angle_error(e.azimuth, want);
        errors.push_back(err);
        EXPECT_LE(err, tolerance) << shape_name(c.shape) << " at " << az << " degrees: " << e.azimuth;
        EXPECT_GT(e.confidence, c.snr_db > 0.0 ? 0.35f : 0.25f) << shape_name(c.shape) << " at " << az;
        EXPECT_GT(e.azimuth, -180.0f);
        EXPECT_LE(e.azimuth, 180.0f);
    }
    std::sort(errors.begin(), errors.end());
    std::printf("%s, %u Hz, %.0f dB: median error %.2f, largest %.2f degrees\n", shape_name(c.shape), c.rate, c.snr_db,
                errors[errors.size() / 2], errors.back());
}

INSTANTIATE_TEST_SUITE_P(
    Arrays, DirectionAccuracy,
    ::testing::Values(AccuracyCase{Shape::kLinear, 16000, 10.0, 1.0}, AccuracyCase{Shape::kLinear, 16000, 0.0, 1.5},
                      AccuracyCase{Shape::kLinear, 8000, 5.0, 1.0}, AccuracyCase{Shape::kLinear, 48000, 5.0, 1.0},
                      AccuracyCase{Shape::kHalfCircle, 16000, 10.0, 1.0},
                      AccuracyCase{Shape::kHalfCircle, 16000, 0.0, 1.5},
                      AccuracyCase{Shape::kHalfCircle, 32000, 5.0, 1.0},
                      AccuracyCase{Shape::kSquare, 16000, 5.0, 1.0}, AccuracyCase{Shape::kSquare, 8000, 5.0, 1.0},
                      AccuracyCase{Shape::kCircle, 16000, 5.0, 1.0}, AccuracyCase{Shape::kCircle, 48000, 0.0, 1.5},
                      AccuracyCase{Shape::kWideLinear, 16000, 5.0, 1.0}));

// A talker heard through the library's own analysis (the histories, the
// window and the transform of a handle) and a diffuse-free scene: the same
// azimuth as the bin-by-bin scenes.
TEST(Direction, ThroughTheAnalysis) {
    ovu_test::BfBuffer b;
    ASSERT_NE(b.init(), nullptr);
    BfState& state = b.state();
    const Array a = make_array(Shape::kHalfCircle);
    const double fs = 16000.0;
    const size_t n = 16384;
    const std::vector<double> source = ovu_test::white_noise(n, 3000.0, 7u);
    std::vector<std::vector<double>> mics;
    for (int m = 0; m < kMics; ++m) mics.push_back(ovu_test::at_microphone(source, fs, a.pos[m].x, a.pos[m].y, 60.0, kSpeed));
    DirectionState dir;
    direction_configure(dir, geometry_of(a, 16000), false);
    std::vector<int16_t> input(kMics * kFrameSamples);
    for (size_t start = 0; start + kFrameSamples <= n; start += kFrameSamples) {
        for (int t = 0; t < kFrameSamples; ++t)
            for (int m = 0; m < kMics; ++m) input[kMics * t + m] = static_cast<int16_t>(std::lround(mics[m][start + t]));
        bf_push_input(state.stft, input.data());
        bf_analyze_mics(state.stft, state.fft, state.scratch.work_frame, state.scratch.beam_spectrum,
                        state.scratch.mic_spectrum);
        direction_update(dir, state.scratch.mic_spectrum, start >= 4 * kFrameSamples);
    }
    float azimuth = 0.0f, confidence = 0.0f;
    ASSERT_TRUE(direction_estimate(dir, azimuth, confidence));
    EXPECT_NEAR(azimuth, 60.0f, 1.5f);
    EXPECT_GT(confidence, 0.5f);
}

// No estimate before enough speech, and frames without speech neither make
// one nor move it.
TEST(Direction, OnlySpeechFramesMakeAndMoveTheEstimate) {
    const Array a = make_array(Shape::kHalfCircle);
    Scene scene;
    scene.array = a;
    scene.source_deg = 40.0;
    Spectrum spectrum;
    // A cleared record, as a handle's initialisation leaves it, ignores frames.
    DirectionState dir{};
    scene.frame(spectrum);
    for (int f = 0; f < 20; ++f) direction_update(dir, view(spectrum), true);
    EXPECT_EQ(dir.speech_frames, 0);

    direction_configure(dir, geometry_of(a, 16000), false);
    float azimuth = 1234.0f, confidence = 1234.0f;
    EXPECT_FALSE(direction_estimate(dir, azimuth, confidence));

    // A talker's frames marked as no speech: nothing.
    for (int f = 0; f < 100; ++f) {
        scene.frame(spectrum);
        direction_update(dir, view(spectrum), false);
    }
    EXPECT_EQ(dir.speech_frames, 0);
    EXPECT_FALSE(direction_estimate(dir, azimuth, confidence));
    // Speech, one frame short of enough: still nothing, however long it settles.
    EXPECT_FALSE(run_speech(dir, scene, dir.min_speech_frames - 1).exists);
    EXPECT_EQ(azimuth, 1234.0f);
    EXPECT_EQ(confidence, 1234.0f);
    const Estimate first = run_speech(dir, scene, 1);
    ASSERT_TRUE(first.exists);
    const Estimate held = run_speech(dir, scene, 60);
    ASSERT_TRUE(held.exists);
    EXPECT_LE(angle_error(held.azimuth, 40.0), 2.0);

    // Another talker, not speech: the estimate stays to the bit.
    const std::vector<uint8_t> before(reinterpret_cast<const uint8_t*>(&dir),
                                      reinterpret_cast<const uint8_t*>(&dir) + sizeof dir);
    scene.source_deg = -120.0;
    for (int f = 0; f < 200; ++f) {
        scene.frame(spectrum);
        direction_update(dir, view(spectrum), false);
    }
    EXPECT_EQ(std::memcmp(before.data(), &dir, sizeof dir), 0);
    // As speech, it moves the estimate there within half a second.
    const Estimate moved = run_speech(dir, scene, 62);
    EXPECT_LE(angle_error(moved.azimuth, -120.0), 3.0) << moved.azimuth;
}

// A reflection of the talker 4 dB below it from elsewhere (a wall's, 2.5 ms
// later) leaves the estimate on the direct sound, for every array.
TEST(Direction, AReflectionLeavesTheEstimateOnTheDirectSound) {
    for (Shape s : {Shape::kLinear, Shape::kHalfCircle, Shape::kSquare, Shape::kCircle}) {
        const Array a = make_array(s);
        for (const double reflection : {-60.0, 160.0}) {
            DirectionState dir;
            direction_configure(dir, geometry_of(a, 16000), a.linear);
            Scene scene;
            scene.array = a;
            scene.source_deg = 50.0;
            scene.reflection_gain = 0.63;
            scene.reflection_delay = 0.0025;
            scene.reflection_deg = reflection;
            const Estimate e = run_speech(dir, scene, 100);
            ASSERT_TRUE(e.exists);
            EXPECT_LE(angle_error(e.azimuth, 50.0), 2.0) << shape_name(s) << ", reflection from " << reflection;
        }
    }
}

// A talker whose power lies below 2 kHz and a steady white source from
// elsewhere in every bin, 5 dB below the talker over the band: with the
// noise powers the trackers would give (the white source's, which it holds
// in every frame), the bins the talker leaves to the source count for
// nothing and the talker is found; with every bin counting fully the
// source takes the estimate.
TEST(Direction, NoisePowersKeepASteadySourceFromTakingTheEstimate) {
    for (Shape s : {Shape::kLinear, Shape::kHalfCircle, Shape::kSquare}) {
        const Array a = make_array(s);
        Scene talker, steady;
        talker.array = steady.array = a;
        talker.source_deg = 70.0;
        steady.source_deg = 160.0;
        talker.snr_db = steady.snr_db = 40.0;
        steady.random = Gaussian{777u};
        // Per bin and microphone: the talker has unit power below 2 kHz, the
        // steady source a power that makes it 5 dB below the talker overall.
        const int talker_top = 2000 * kFftSize / 16000;
        const double steady_power = std::pow(10.0, -0.5) * talker_top / static_cast<double>(kBins);
        static float noise[kBins][kMics];
        for (auto& row : noise) {
            for (float& v : row) v = static_cast<float>(1e8 * steady_power);
        }
        static const float no_noise[kBins][kMics] = {};
        for (const bool with_noise : {true, false}) {
            DirectionState dir;
            direction_configure(dir, geometry_of(a, 16000), a.linear);
            Spectrum x, y;
            for (int f = 0; f < 100; ++f) {
                talker.frame(x);
                steady.frame(y);
                for (int k = 0; k < kBins; ++k) {
                    const float t = k < talker_top ? 1.0f : 0.0f;
                    const float g = static_cast<float>(std::sqrt(steady_power));
                    for (int m = 0; m < kMics; ++m) {
                        x[k][m] = {t * x[k][m].re + g * y[k][m].re, t * x[k][m].im + g * y[k][m].im};
                    }
                }
                direction_update(dir, view(x), with_noise ? noise : no_noise, true);
            }
            settle(dir, x);
            Estimate e;
            e.exists = direction_estimate(dir, e.azimuth, e.confidence);
            ASSERT_TRUE(e.exists);
            if (with_noise) {
                EXPECT_LE(angle_error(e.azimuth, 70.0), 5.0) << shape_name(s) << " " << e.azimuth;
            } else {
                EXPECT_GT(angle_error(e.azimuth, 70.0), 20.0) << shape_name(s) << " " << e.azimuth;
            }
        }
    }
}

// Noise alone, uncorrelated at snr_db below the talker's unit power and, at
// source_db below it, a white source from source_deg (1e9: none), and the
// noise covariance of 200 of its frames, exponentially averaged.
Scene learned_noise(const Array& a, double snr_db, double source_db, double source_deg, uint32_t seed, CovState& cov) {
    Scene noise_only;
    noise_only.array = a;
    noise_only.source = false;
    noise_only.snr_db = snr_db;
    noise_only.noise_source_db = source_db;
    noise_only.noise_source_deg = source_deg;
    noise_only.random = Gaussian{seed};
    Spectrum x;
    for (int f = 0; f < 200; ++f) {
        noise_only.frame(x);
        bf_update_noise_covariance_plain(cov, CovAveraging::kExponential, view(x));
    }
    return noise_only;
}

// A white source 100 degrees from the talker, as strong as it in every
// bin: given the noise trackers' powers and covariance (from the source's
// frames alone, through the covariance update), its cross-spectra come out
// of the bins the talker shares with it; with the powers alone the source
// takes the estimate.
TEST(Direction, TheNoiseCovarianceTakesADirectionalNoiseOut) {
    for (Shape s : {Shape::kLinear, Shape::kHalfCircle}) {
        const Array a = make_array(s);
        auto cov = std::make_unique<CovState>();
        const Scene noise_only = learned_noise(a, 40.0, 0.0, 130.0, 4242u, *cov);
        Spectrum x;
        double error[2] = {};
        for (const bool with_cov : {true, false}) {
            DirectionState dir;
            direction_configure(dir, geometry_of(a, 16000), a.linear);
            Scene scene = noise_only;
            scene.source = true;
            scene.source_deg = 30.0;
            scene.random = Gaussian{99u};
            for (int f = 0; f < 125; ++f) {
                scene.frame(x);
                if (with_cov) {
                    direction_update(dir, view(x), *cov, true);
                } else {
                    direction_update(dir, view(x), cov->noise_psd, true);
                }
            }
            settle(dir, x);
            Estimate e;
            e.exists = direction_estimate(dir, e.azimuth, e.confidence);
            ASSERT_TRUE(e.exists);
            error[with_cov ? 0 : 1] = angle_error(e.azimuth, 30.0);
        }
        std::printf("%s: error %.1f with the noise covariance, %.1f with the powers alone\n", shape_name(s), error[0],
                    error[1]);
        EXPECT_LE(error[0], 4.0) << shape_name(s);
        EXPECT_GT(error[1], 20.0) << shape_name(s);
    }
}

// The noise-aware weighting, with the noise trackers' powers and covariance
// learned from a white source alone: with the source alone in frames taken
// for speech (the detector's false alarms), the bins its level swings up in
// no longer make a confident estimate toward it; with a talker 0 dB above
// it, 90 degrees away, the estimate stays on the talker.
TEST(Direction, NoiseAwareWeightingIgnoresASteadySource) {
    for (Shape s : {Shape::kLinear, Shape::kHalfCircle}) {
        const Array a = make_array(s);
        auto cov = std::make_unique<CovState>();
        const Scene noise_only = learned_noise(a, 30.0, 0.0, 60.0, 4243u, *cov);
        Spectrum x;
        for (const bool talker : {false, true}) {
            Estimate e[2];
            for (const int aware : {0, 1}) {
                DirectionState dir;
                direction_configure(dir, geometry_of(a, 16000), a.linear);
                dir.noise_aware = aware;
                Scene scene = noise_only;
                scene.source = talker;
                scene.source_deg = 150.0;
                scene.random = Gaussian{31u};
                for (int f = 0; f < 150; ++f) {
                    scene.frame(x);
                    direction_update(dir, view(x), *cov, true);
                }
                settle(dir, x);
                e[aware].exists = direction_estimate(dir, e[aware].azimuth, e[aware].confidence);
                ASSERT_TRUE(e[aware].exists);
            }
            std::printf("%s, %s: plain %.1f degrees (confidence %.3f), noise-aware %.1f (%.3f)\n", shape_name(s),
                        talker ? "talker at 150, source at 60" : "source at 60 alone", e[0].azimuth, e[0].confidence,
                        e[1].azimuth, e[1].confidence);
            if (talker) {
                EXPECT_LE(angle_error(e[1].azimuth, 150.0), 5.0) << shape_name(s);
            } else {
                EXPECT_LT(e[1].confidence, OVU_FOLLOW_CONFIDENCE) << shape_name(s);
                EXPECT_LT(e[1].confidence, 0.5f * e[0].confidence) << shape_name(s);
            }
        }
    }
}

// The noise-aware smoothing moves by a frame's evidence: frames of the
// trackers' own uncorrelated noise, taken for speech, leave a talker's
// smoothed rows nearly as they were, where the plain smoothing lets them
// decay by its memory.
TEST(Direction, NoiseAwareSmoothingKeepsTheTalkerThroughFramesWithoutEvidence) {
    const Array a = make_array(Shape::kHalfCircle);
    auto cov = std::make_unique<CovState>();
    Scene noise_only = learned_noise(a, 0.0, 1e9, 0.0, 12345u, *cov);
    Spectrum x;
    for (const int aware : {0, 1}) {
        DirectionState dir;
        direction_configure(dir, geometry_of(a, 16000), a.linear);
        dir.noise_aware = aware;
        Scene scene = noise_only;
        scene.source = true;
        scene.snr_db = 10.0;
        scene.source_deg = 120.0;
        for (int f = 0; f < 100; ++f) {
            scene.frame(x);
            direction_update(dir, view(x), *cov, true);
        }
        double before = 0.0, after = 0.0;
        for (int b = 0; b < dir.bin_count; ++b) before += std::fabs(dir.cross_re[0][b]);
        for (int f = 0; f < 30; ++f) {
            noise_only.frame(x);
            direction_update(dir, view(x), *cov, true);
        }
        for (int b = 0; b < dir.bin_count; ++b) after += std::fabs(dir.cross_re[0][b]);
        std::printf("%s: the rows keep %.3f of their size\n", aware ? "noise-aware" : "plain", after / before);
        if (aware) {
            EXPECT_GT(after / before, 0.95);
        } else {
            EXPECT_LT(after / before, 0.6);
        }
    }
}

// Confidence: high for one talker, low for a diffuse field or uncorrelated
// noise alone on every array.
TEST(Direction, ConfidenceSeparatesATalkerFromDiffuseNoise) {
    for (Shape s : {Shape::kLinear, Shape::kHalfCircle, Shape::kSquare, Shape::kCircle}) {
        const Array a = make_array(s);
        const auto confidence_of = [&](bool talker, double diffuse_snr_db, double snr_db) {
            DirectionState dir;
            direction_configure(dir, geometry_of(a, 16000), a.linear);
            Scene scene;
            scene.array = a;
            scene.source = talker;
            scene.source_deg = 70.0;
            scene.diffuse_snr_db = diffuse_snr_db;
            scene.snr_db = snr_db;
            const Estimate e = run_speech(dir, scene, 100);
            EXPECT_TRUE(e.exists);
            return e.confidence;
        };
        const float talker = confidence_of(true, 1e9, 10.0);
        const float talker_in_diffuse = confidence_of(true, 5.0, 20.0);
        const float diffuse = confidence_of(false, 0.0, 20.0);
        const float uncorrelated = confidence_of(false, 1e9, -60.0);
        std::printf("%s: confidence %.3f talker, %.3f talker in diffuse noise at 5 dB, %.3f diffuse, %.3f uncorrelated\n",
                    shape_name(s), talker, talker_in_diffuse, diffuse, uncorrelated);
        EXPECT_GT(talker, 0.5f) << shape_name(s);
        EXPECT_GT(talker_in_diffuse, 0.3f) << shape_name(s);
        EXPECT_LT(diffuse, 0.15f) << shape_name(s);
        EXPECT_LT(uncorrelated, 0.1f) << shape_name(s);
    }
}

// The four-lane update and the plain one give the same record, to the bit,
// over speech and other frames, silent microphones and every rate, without
// noise, with noise powers and with the noise covariance (a source's, its
// powers uneven over the microphones), plain and noise-aware.
TEST(Direction, LanesMatchThePlainUpdate) {
    enum class Noise { kNone, kPowers, kCovariance, kNoiseAware };
    for (Shape s : {Shape::kLinear, Shape::kHalfCircle, Shape::kSquare}) {
        for (uint32_t rate : {8000u, 16000u, 48000u}) {
            const Array a = make_array(s);
            auto cov = std::make_unique<CovState>();
            Scene noise_only;
            noise_only.rate = rate;
            noise_only.array = a;
            noise_only.source = false;
            noise_only.snr_db = 10.0;
            noise_only.noise_source_db = 3.0;
            noise_only.noise_source_deg = 200.0;
            Spectrum spectrum;
            for (int f = 0; f < 30; ++f) {
                noise_only.frame(spectrum);
                for (int k = 0; k < kBins; ++k) spectrum[k][1] = {2.0f * spectrum[k][1].re, 2.0f * spectrum[k][1].im};
                bf_update_noise_covariance_plain(*cov, CovAveraging::kSliding, view(spectrum));
            }
            for (const Noise noise : {Noise::kNone, Noise::kPowers, Noise::kCovariance, Noise::kNoiseAware}) {
                DirectionState lanes, plain;
                direction_configure(lanes, geometry_of(a, rate), a.linear);
                direction_configure(plain, geometry_of(a, rate), a.linear);
                lanes.noise_aware = plain.noise_aware = noise == Noise::kNoiseAware ? 1 : 0;
                Scene scene = noise_only;
                scene.source = true;
                scene.source_deg = 25.0;
                scene.snr_db = 3.0;
                for (int f = 0; f < 60; ++f) {
                    scene.frame(spectrum);
                    if (f % 7 == 3) {
                        for (int k = 0; k < kBins; k += 3) spectrum[k][f % kMics] = {0.0f, 0.0f};
                    }
                    const bool speech = f % 5 != 4;
                    if (noise == Noise::kNone) {
                        direction_update(lanes, view(spectrum), speech);
                        direction_update_plain(plain, view(spectrum), speech);
                    } else if (noise == Noise::kPowers) {
                        direction_update(lanes, view(spectrum), cov->noise_psd, speech);
                        direction_update_plain(plain, view(spectrum), cov->noise_psd, speech);
                    } else {
                        direction_update(lanes, view(spectrum), *cov, speech);
                        direction_update_plain(plain, view(spectrum), *cov, speech);
                    }
                    ASSERT_EQ(std::memcmp(&lanes, &plain, sizeof lanes), 0)
                        << shape_name(s) << " " << rate << " noise " << static_cast<int>(noise) << " frame " << f;
                }
                EXPECT_EQ(lanes.has_estimate, 1);
            }
        }
    }
}

}  // namespace
}  // namespace ovu
