// The look direction and caller-given positions: what they store, when the
// steering vectors follow, what they leave alone, and that the built-in
// shapes' own values change nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <vector>

#include "spatial/geometry.h"
#include "support/bf_fixture.h"
#include "support/lcg.h"

namespace ovu {
namespace {

using ovu_test::BfRunner;
using ovu_test::capture_stdout;

// Interleaved noise, the same on every microphone but for a whole-sample
// delay per microphone (a source off broadside), plus private noise.
std::vector<int16_t> noise_scene(int frames, uint32_t seed) {
    const size_t n = static_cast<size_t>(frames) * 128;
    std::vector<int32_t> source(n + 8);
    for (auto& v : source) v = static_cast<int32_t>(ovu_test::lcg_step(seed) >> 19) - 4096;
    std::vector<int16_t> out(n * 4);
    for (size_t t = 0; t < n; ++t) {
        for (int m = 0; m < 4; ++m) {
            const int32_t priv = static_cast<int32_t>(ovu_test::lcg_step(seed) >> 22) - 512;
            out[4 * t + m] = static_cast<int16_t>(source[t + static_cast<size_t>(m)] + priv);
        }
    }
    return out;
}

uint32_t quiet(uint32_t (*call)(void*, float), void* h, float v) {
    uint32_t status = 0;
    capture_stdout([&] { status = call(h, v); });
    return status;
}

bool same_bytes(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

// The built-in line at 5 cm, as OvuBf_Setshape places it.
constexpr float kLine5cm[8] = {-1.5f * 0.05f, 0.0f, -0.5f * 0.05f, 0.0f, 0.5f * 0.05f, 0.0f, 1.5f * 0.05f, 0.0f};

TEST(Steering, TheBuiltInLookAndLineGiveTheDefaultToTheBit) {
    // Look 90 (also as 450 and -270) and the built-in line's own positions,
    // which are already centred, against a handle that never heard of them.
    const auto input = noise_scene(120, 5);
    for (uint32_t mode : {0u, 1u}) {
        BfConfigParam c = ovu_test::default_config();
        c.noise_estimation = mode;
        BfRunner plain(c, ovu_test::init_param(16000, 5), 0);
        BfRunner steered(c, ovu_test::init_param(16000, 5), 0);
        ASSERT_EQ(quiet(OvuBf_Setlook, steered.data(), 450.0f), BF_OK);
        ASSERT_EQ(quiet(OvuBf_Setlook, steered.data(), -270.0f), BF_OK);
        ASSERT_EQ(OvuBf_Setgeometry(steered.data(), kLine5cm), BF_OK);
        for (int f = 0; f < 120; ++f) {
            ASSERT_EQ(plain.run(&input[static_cast<size_t>(f) * 512]), BF_OK);
            ASSERT_EQ(steered.run(&input[static_cast<size_t>(f) * 512]), BF_OK);
            ASSERT_EQ(plain.output, steered.output) << "mode " << mode << ", frame " << f;
        }
        EXPECT_TRUE(same_bytes(&plain.state().beam, &steered.state().beam, sizeof(BeamState)));
        EXPECT_TRUE(same_bytes(plain.state().mic_position, steered.state().mic_position, sizeof(MicPosition) * 4));
    }
}

TEST(Steering, TheHalfCirclesPositionsGiveItsBeamUpToACommonPhase) {
    // The library centres given positions on their mean; the built-in half
    // circle is centred on its circle's centre, 1.1 cm from the mean. The
    // shift turns each bin's steering vector by one phase for all four
    // microphones, which moves the beam's output by a fraction of a sample
    // and changes nothing in its shape.
    BfRunner shape(ovu_test::default_config(), ovu_test::init_param(16000, 5), 1);
    BfRunner given(ovu_test::default_config(), ovu_test::init_param(16000, 5), 0);
    float xy[8];
    for (int m = 0; m < 4; ++m) {
        xy[2 * m] = shape.state().mic_position[m].x;
        xy[2 * m + 1] = shape.state().mic_position[m].y;
    }
    ASSERT_EQ(OvuBf_Setgeometry(given.data(), xy), BF_OK);
    const auto input = noise_scene(60, 9);
    for (int f = 0; f < 60; ++f) {
        ASSERT_EQ(shape.run(&input[static_cast<size_t>(f) * 512]), BF_OK);
        ASSERT_EQ(given.run(&input[static_cast<size_t>(f) * 512]), BF_OK);
    }
    for (int k = 0; k < kBins; ++k) {
        using C = std::complex<double>;
        const auto& a = shape.state().beam;
        const auto& b = given.state().beam;
        auto entry = [k](const BeamState& beam, int m) {
            const Complex e = bf_steering_entry(beam, k, m);
            return C(e.re, e.im);
        };
        const C turn = entry(b, 0) * std::conj(entry(a, 0));
        for (int m = 0; m < 4; ++m) {
            const C da = entry(a, m), db = entry(b, m);
            ASSERT_LT(std::abs(db - turn * da), 2e-6) << "bin " << k << ", microphone " << m;
            // The weights turn the other way, so each keeps its size.
            const C wa(a.weights[k][m].re, a.weights[k][m].im), wb(b.weights[k][m].re, b.weights[k][m].im);
            ASSERT_LT(std::abs(wb - std::conj(turn) * wa), 2e-5) << "bin " << k << ", microphone " << m;
        }
    }
}

TEST(Steering, SetlookTakesEffectAtTheNextSolveAndKeepsTheNoiseStatistics) {
    BfRunner r(ovu_test::default_config(), ovu_test::init_param(16000, 5), 1);
    const auto input = noise_scene(40, 3);
    for (int f = 0; f < 30; ++f) ASSERT_EQ(r.run(&input[static_cast<size_t>(f) * 512]), BF_OK);
    ASSERT_EQ(r.state().beam.steering_valid, 1);

    // The same direction again leaves the steering vectors as they are.
    const auto before = r.snapshot();
    ASSERT_EQ(quiet(OvuBf_Setlook, r.data(), 90.0f), BF_OK);
    EXPECT_TRUE(r.snapshot() == before);

    ASSERT_EQ(quiet(OvuBf_Setlook, r.data(), 30.0f), BF_OK);
    const BfState& s = r.state();
    EXPECT_EQ(s.beam.look_degrees, 30.0f);
    EXPECT_EQ(s.beam.steering_valid, 0);
    // Only the look and the mark changed: the weights wait for the next
    // solve, and the covariance and the trackers carry on.
    auto after = r.snapshot();
    const size_t look_at = offsetof(BfState, beam) + offsetof(BeamState, steering_valid);
    for (size_t i = look_at; i < look_at + 8; ++i) after[i] = before[i];
    EXPECT_TRUE(after == before);

    ASSERT_EQ(r.run(&input[30 * 512]), BF_OK);
    EXPECT_EQ(s.beam.steering_valid, 1);
    // All bins at once give the values of the bin-by-bin function, to the bit.
    for (int k = 0; k < kBins; ++k) {
        Complex d[4];
        bf_steering_vector(bf_steering_geometry(s), k, d);
        Complex kept[4];
        for (int m = 0; m < 4; ++m) kept[m] = bf_steering_entry(s.beam, k, m);
        ASSERT_TRUE(same_bytes(d, kept, sizeof d)) << "bin " << k;
    }
    // The solve used the new look: unit gain toward 30 degrees.
    for (int k = 1; k < kBins; ++k) {
        std::complex<double> g = 0;
        for (int m = 0; m < 4; ++m) {
            g += std::complex<double>(s.beam.weights[k][m].re, s.beam.weights[k][m].im) *
                 std::complex<double>(bf_steering_entry(s.beam, k, m).re, bf_steering_entry(s.beam, k, m).im);
        }
        ASSERT_NEAR(std::abs(g), 1.0, 1e-3) << "bin " << k;
    }
}

TEST(Steering, LooksAreTakenModulo360AndAreProjectedOnThePositions) {
    BfRunner r(ovu_test::default_config(), ovu_test::init_param(48000, 5), 0);
    const struct {
        float given, stored;
    } cases[] = {{450.0f, 90.0f}, {-90.0f, 270.0f}, {360.0f, 0.0f}, {720.5f, 0.5f}, {-1e-9f, 0.0f}, {1e-30f, 1e-30f}};
    for (const auto& c : cases) {
        ASSERT_EQ(quiet(OvuBf_Setlook, r.data(), c.given), BF_OK) << c.given;
        EXPECT_EQ(r.state().beam.look_degrees, c.stored) << c.given;
    }
    // Look 0 on the line: along +x, each microphone leads by x / c.
    ASSERT_EQ(quiet(OvuBf_Setlook, r.data(), 0.0f), BF_OK);
    const double kappa = 2.0 * M_PI * 12000.0 / 343.0;  // bin 128 at 48 kHz
    Complex d[4];
    bf_steering_vector(bf_steering_geometry(r.state()), 128, d);
    for (int m = 0; m < 4; ++m) {
        const double want = std::remainder(kappa * r.state().mic_position[m].x, 2.0 * M_PI);
        EXPECT_NEAR(std::atan2(d[m].im, d[m].re), want, 1e-5) << m;
    }
}

TEST(Steering, OnALineADirectionAndItsMirrorImageGiveOneBeam) {
    for (int shape : {0, 1}) {
        BfRunner r(ovu_test::default_config(), ovu_test::init_param(16000, 5), shape);
        Complex a[kBins][4], b[kBins][4];
        ASSERT_EQ(quiet(OvuBf_Setlook, r.data(), 60.0f), BF_OK);
        bf_steering_vectors(bf_steering_geometry(r.state()), a);
        ASSERT_EQ(quiet(OvuBf_Setlook, r.data(), 300.0f), BF_OK);
        bf_steering_vectors(bf_steering_geometry(r.state()), b);
        double worst = 0.0;
        for (int k = 0; k < kBins; ++k) {
            for (int m = 0; m < 4; ++m) worst = std::fmax(worst, std::hypot(a[k][m].re - b[k][m].re, a[k][m].im - b[k][m].im));
        }
        // The half circle is not a line: its mirror directions differ.
        if (shape == 0) {
            EXPECT_LT(worst, 1e-5);
        } else {
            EXPECT_GT(worst, 0.5);
        }
    }
}

TEST(Steering, SetgeometryCentresReplacesTheShapeAndKeepsTheNoiseStatistics) {
    BfRunner r(ovu_test::default_config(), ovu_test::init_param(16000, 5), 0);
    const auto input = noise_scene(30, 4);
    for (int f = 0; f < 30; ++f) ASSERT_EQ(r.run(&input[static_cast<size_t>(f) * 512]), BF_OK);
    const auto cov_before = std::make_unique<CovState>(r.state().cov);
    BfConfigParam config_before{};
    ASSERT_EQ(OvuBf_Get_Config(r.data(), &config_before), BF_OK);

    // A 4 cm square with a corner at (1, -2): the stored positions keep
    // its shape around their mean.
    const float xy[8] = {1.0f, -2.0f, 1.0f, -1.96f, 1.04f, -1.96f, 1.04f, -2.0f};
    ASSERT_EQ(OvuBf_Setgeometry(r.data(), xy), BF_OK);
    const MicPosition* p = r.state().mic_position;
    double mean_x = 0.0, mean_y = 0.0;
    for (int m = 0; m < 4; ++m) {
        mean_x += p[m].x / 4.0;
        mean_y += p[m].y / 4.0;
        for (int n = 0; n < 4; ++n) {
            EXPECT_NEAR(p[m].x - p[n].x, static_cast<double>(xy[2 * m]) - xy[2 * n], 1e-6);
            EXPECT_NEAR(p[m].y - p[n].y, static_cast<double>(xy[2 * m + 1]) - xy[2 * n + 1], 1e-6);
        }
    }
    EXPECT_NEAR(mean_x, 0.0, 1e-8);
    EXPECT_NEAR(mean_y, 0.0, 1e-8);
    EXPECT_EQ(r.state().beam.steering_valid, 0);
    EXPECT_TRUE(same_bytes(cov_before.get(), &r.state().cov, sizeof(CovState)));
    // What OvuBf_Get_Config reports does not change with the geometry.
    BfConfigParam config_after{};
    ASSERT_EQ(OvuBf_Get_Config(r.data(), &config_after), BF_OK);
    ovu_test::expect_config(config_after, config_before);

    // The limits themselves are accepted: 5 mm, and 0.5 m across.
    const float close[8] = {0.0f, 0.0f, 0.0f, 0.005f, 0.04f, 0.04f, 0.04f, 0.0f};
    EXPECT_EQ(OvuBf_Setgeometry(r.data(), close), BF_OK);
    const float wide[8] = {0.0f, 0.0f, 0.5f, 0.0f, 0.25f, 0.1f, 0.25f, -0.1f};
    EXPECT_EQ(OvuBf_Setgeometry(r.data(), wide), BF_OK);

    // Until OvuBf_Setshape places the built-in shape again.
    uint32_t status = 0;
    capture_stdout([&] { status = OvuBf_Setshape(r.data(), 0); });
    ASSERT_EQ(status, BF_OK);
    for (int m = 0; m < 4; ++m) {
        EXPECT_EQ(p[m].x, kLine5cm[2 * m]);
        EXPECT_EQ(p[m].y, 0.0f);
    }
}

TEST(Steering, ResetReturnsTheLookAndThePositionsToThoseOfANewHandle) {
    BfRunner r(ovu_test::default_config(), ovu_test::init_param(16000, 5), 0);
    ASSERT_EQ(quiet(OvuBf_Setlook, r.data(), 30.0f), BF_OK);
    ASSERT_EQ(OvuBf_Setgeometry(r.data(), kLine5cm), BF_OK);
    const BfInitParam p = ovu_test::init_param(16000, 5);
    void* h = nullptr;
    capture_stdout([&] { h = OvuBf_Reset(r.data(), &p); });
    ASSERT_EQ(h, r.data());
    EXPECT_EQ(r.state().beam.look_degrees, 90.0f);
    for (int m = 0; m < 4; ++m) {
        EXPECT_EQ(r.state().mic_position[m].x, 0.0f);
        EXPECT_EQ(r.state().mic_position[m].y, 0.0f);
    }
}

}  // namespace
}  // namespace ovu
