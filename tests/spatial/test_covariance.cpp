// The per-microphone noise trackers and the covariance averages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "common/denormals.h"
#include "kernels/lanes.h"
#include "spatial/covariance.h"
#include "support/bf_fixture.h"
#include "support/lcg.h"

namespace ovu {
namespace {

using ovu_test::BfBuffer;

// A handle whose spectra the test writes directly.
struct CovFixture {
    BfBuffer b;
    explicit CovFixture(uint32_t mode) {
        b.init();
        BfConfigParam c = ovu_test::default_config();
        c.noise_estimation = mode;
        b.config(c);
    }
    BfState& s() { return b.state(); }
    // One adaptation, as the driver makes it.
    void update() { bf_update_noise_covariance(s().cov, bf_averaging(s()), s().scratch.mic_spectrum); }
    void set_bin(int k, const Complex (&x)[4]) {
        for (int m = 0; m < 4; ++m) s().scratch.mic_spectrum[k][m] = x[m];
    }
};

// Phi = x x^H / sum |x_m|^2, in the library's float order.
CMat4 normalised(const Complex (&v)[4]) {
    CMat4 c{};
    float tr = 0;
    for (int i = 0; i < 4; ++i) tr += v[i].re * v[i].re + v[i].im * v[i].im;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            const float re = v[i].re * v[j].re + v[i].im * v[j].im;
            const float im = v[i].im * v[j].re - v[i].re * v[j].im;
            c.e[i * 4 + j] = {re * tr / (tr * tr), im * tr / (tr * tr)};
        }
    }
    return c;
}

const Complex kX[4] = {{3, 1}, {-2, 0.5f}, {1, -1}, {0.25f, 2}};

TEST(Covariance, FirstUpdateTakesTheWholeSpectrumAsNoise) {
    CovFixture f(1);
    f.set_bin(40, kX);
    f.update();
    const CMat4 phi = normalised(kX);
    for (int m = 0; m < 4; ++m) {
        EXPECT_EQ(f.s().cov.noise_psd[40][m], kX[m].im * kX[m].im + kX[m].re * kX[m].re);
        EXPECT_EQ(f.s().cov.snr_memory[40][m], 0.0f);
    }
    for (int e = 0; e < 16; ++e) {
        const float identity = (e % 5 == 0) ? 1.0f : 0.0f;
        EXPECT_NEAR(bf_noise_cov_entry(f.s().cov, 40, e / 4, e % 4).re, identity + phi.e[e].re / 24, 1e-6) << e;
        EXPECT_NEAR(bf_noise_cov_entry(f.s().cov, 40, e / 4, e % 4).im, phi.e[e].im / 24, 1e-6) << e;
        EXPECT_NEAR(bf_cov_history_entry(f.s().cov, 0, 40, e / 4, e % 4).re, phi.e[e].re, 1e-6) << e;
    }
}

TEST(Covariance, TheTwentyFifthUpdateRemovesTheFirst) {
    CovFixture f(1);
    for (int n = 0; n < 25; ++n) {
        // Bin 7: a different spectrum in every update.
        const Complex x[4] = {{1.0f + n, 0}, {0, 2.0f - n}, {0.5f * n, 1}, {-1, 0.25f * n}};
        f.set_bin(7, x);
        if (n == 24) {
            // What slot 0 holds now is what the 25th update must take out.
            Complex oldest[16], before[16];
            for (int e = 0; e < 16; ++e) {
                oldest[e] = bf_cov_history_entry(f.s().cov, 0, 7, e / 4, e % 4);
                before[e] = bf_noise_cov_entry(f.s().cov, 7, e / 4, e % 4);
            }
            f.update();
            for (int e = 0; e < 16; ++e) {
                const Complex newest = bf_cov_history_entry(f.s().cov, 0, 7, e / 4, e % 4);
                const Complex now = bf_noise_cov_entry(f.s().cov, 7, e / 4, e % 4);
                const float want_re = (before[e].re + newest.re / 24.0f) - oldest[e].re / 24.0f;
                const float want_im = (before[e].im + newest.im / 24.0f) - oldest[e].im / 24.0f;
#if OVU_FAST_PATHS
                // The entries are below 2; the fast average rounds differently.
                EXPECT_NEAR(now.re, want_re, 4e-7) << e;
                EXPECT_NEAR(now.im, want_im, 4e-7) << e;
#else
                EXPECT_EQ(now.re, want_re) << e;
                EXPECT_EQ(now.im, want_im) << e;
#endif
            }
        } else {
            f.update();
        }
    }
}

TEST(Covariance, ExponentialModeFadesTheIdentity) {
    CovFixture f(0);
    // Only microphone 0 carries signal: entry (3, 3) of R holds the identity alone.
    const Complex x[4] = {{5, 5}, {0, 0}, {0, 0}, {0, 0}};
    float identity = 1.0f;
    for (int n = 0; n < 30; ++n) {
        f.set_bin(3, x);
        f.update();
#if OVU_FAST_PATHS
        // The fast path's step, in single precision (one fused multiply-add
        // where the target has one).
        identity = kLanesFused ? std::fma(0.0f - identity, 0.1f, identity) : identity + (0.0f - identity) * 0.1f;
#else
        identity = static_cast<float>(0.1 * 0.0 + 0.9 * static_cast<double>(identity));
#endif
        ASSERT_EQ(bf_noise_cov_entry(f.s().cov, 3, 3, 3).re, identity) << n;
    }
    EXPECT_NEAR(identity, std::pow(0.9, 30), 1e-7);
    // The history is not used in this mode.
    EXPECT_EQ(bf_cov_history_entry(f.s().cov, 0, 3, 0, 0).re, 0.0f);
}

TEST(Covariance, PresenceAboveNinetyPercentIsCapped) {
    CovFixture f(1);
    const Complex quiet[4] = {{1, 0}, {1, 0}, {1, 0}, {1, 0}};
    const Complex loud[4] = {{300, 0}, {300, 0}, {300, 0}, {300, 0}};
    f.set_bin(9, quiet);
    f.update();
    f.set_bin(9, loud);
    f.update();  // n = 1: smoothed probability starts at p, near 1
    ASSERT_GT(f.s().cov.spp_smoothed[9][0], 0.9f);
    const float old_sigma2 = f.s().cov.noise_psd[9][0];
    f.update();  // n = 2: p and its smoothed value both above 0.9
    const float power = 300.0f * 300.0f;
    const float expected = old_sigma2 * 0.9f + power * 0.100000024f;
    EXPECT_EQ(f.s().cov.noise_psd[9][0], static_cast<float>(0.8 * old_sigma2 + 0.2 * expected));
}

TEST(Covariance, SilentMicrophonesAndBinsStayFinite) {
    for (uint32_t mode : {0u, 1u}) {
        CovFixture f(mode);
        const Complex one_dead[4] = {{2, 1}, {0, 0}, {1, 1}, {3, -1}};
        const Complex all_dead[4] = {};
        for (int n = 0; n < 60; ++n) {
            f.set_bin(20, one_dead);
            f.set_bin(21, all_dead);
            f.update();
        }
        for (int k : {20, 21}) {
            for (const Complex& e : bf_noise_cov_matrix(f.s().cov, k).e) {
                ASSERT_TRUE(std::isfinite(e.re) && std::isfinite(e.im)) << mode << " bin " << k;
            }
            for (int m = 0; m < 4; ++m) {
                ASSERT_TRUE(std::isfinite(f.s().cov.snr_memory[k][m])) << mode;
                ASSERT_GT(f.s().cov.noise_psd[k][m], 0.0f) << mode;
            }
        }
        // A bin with no noise at all contributes nothing beyond the start.
        const float diag = bf_noise_cov_entry(f.s().cov, 21, 0, 0).re;
        const float want = mode == 1 ? 1.0f : static_cast<float>(std::pow(0.9, 60));
        EXPECT_NEAR(diag, want, 1e-5f * want) << mode;
    }
}

// The matrices' bytes R's averages fill: with fast paths its lanes, after
// which the trackers keep data of their own the reference does not.
constexpr int kLaneMatrices =
    OVU_FAST_PATHS ? kCovLaneFloats * static_cast<int>(sizeof(float)) / static_cast<int>(sizeof(CMat4)) : kBins;
static_assert(!OVU_FAST_PATHS || kLaneMatrices * sizeof(CMat4) == kCovLaneFloats * sizeof(float));

// The largest difference between entries of a and b, over 1 or the
// entry's magnitude where that is larger.
float worst_relative(const CMat4* a, const CMat4* b, int count) {
    float worst = 0.0f;
    for (int k = 0; k < count; ++k) {
        for (int e = 0; e < 16; ++e) {
            const Complex x = a[k].e[e], y = b[k].e[e];
            const float scale = std::max(1.0f, std::max(std::fabs(y.re), std::fabs(y.im)));
            worst = std::max(worst, std::max(std::fabs(x.re - y.re), std::fabs(x.im - y.im)) / scale);
        }
    }
    return worst;
}

// The reference the driver's update is held to: without fast paths the
// plain update, to the bit; with them the same trackers and the reference
// averaging, whose averages the fast ones keep within a few units in the
// last place, through the window's wrap.
void reference_update(BfState& s) {
#if OVU_FAST_PATHS
    bf_update_noise_covariance_plain_average(s.cov, bf_averaging(s), s.scratch.mic_spectrum);
#else
    bf_update_noise_covariance_plain(s.cov, bf_averaging(s), s.scratch.mic_spectrum);
#endif
}

TEST(Covariance, DriverUpdateMatchesThePlainUpdate) {
    // As in a frame: subnormal results flushed to zero, which the NEON lanes
    // do whatever the mode.
    const FlushDenormals flush;
    for (uint32_t mode : {0u, 1u}) {
        CovFixture f(mode);
        uint32_t seed = 5;
        float worst = 0.0f;
        for (int n = 0; n < 30; ++n) {  // the sliding window fills at 24
            for (int k = 0; k < kBins; ++k) {
                // Levels spread over many octaves; every 17th bin silent;
                // every third bin loud from frame 5 on, so that its presence
                // probability reaches the cap.
                float scale = k % 17 == 0 ? 0.0f : std::ldexp(1.0f, k % 40 - 20);
                if (k % 3 == 0 && n >= 5) scale *= 1000.0f;
                Complex x[4];
                for (auto& v : x) {
                    ovu_test::lcg_step(seed);
                    v.re = scale * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
                    ovu_test::lcg_step(seed);
                    v.im = scale * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
                }
                f.set_bin(k, x);
            }
            const auto plain = std::make_unique<BfState>(f.s());
            reference_update(*plain);
            f.update();
#if OVU_FAST_PATHS
            // The fast averaging against the reference averaging of the
            // same trackers' noise (test_tracker.cpp holds the fast
            // trackers to the plain ones).
            worst = std::max(worst, worst_relative(f.s().cov.noise_cov, plain->cov.noise_cov, kLaneMatrices));
            worst = std::max(worst, worst_relative(&f.s().cov.cov_history[0][0], &plain->cov.cov_history[0][0],
                                                   kCovHistorySlots * kBins));
            ASSERT_LT(worst, 2e-6f) << mode << " " << n;
#else
            ASSERT_EQ(std::memcmp(plain->cov.noise_cov, f.s().cov.noise_cov, sizeof plain->cov.noise_cov), 0) << mode << " " << n;
            ASSERT_EQ(std::memcmp(plain->cov.cov_history, f.s().cov.cov_history, sizeof plain->cov.cov_history), 0) << mode << " " << n;
#endif
            ASSERT_EQ(std::memcmp(plain->cov.noise_psd, f.s().cov.noise_psd, sizeof plain->cov.noise_psd), 0) << mode << " " << n;
            ASSERT_EQ(std::memcmp(plain->cov.spp_smoothed, f.s().cov.spp_smoothed, sizeof plain->cov.spp_smoothed), 0) << mode;
            ASSERT_EQ(std::memcmp(plain->cov.snr_memory, f.s().cov.snr_memory, sizeof plain->cov.snr_memory), 0) << mode << " " << n;
        }
        RecordProperty(mode == 1 ? "worst_sliding" : "worst_exponential", std::to_string(worst));
    }
}

// The sliding average adds each matrix and takes it out 24 updates later;
// run on its own for many windows, it stays within the rounding of a few
// windows of the plain one instead of drifting away.
TEST(Covariance, SlidingAverageStaysWithTheReferenceOverManyWindows) {
    const FlushDenormals flush;
    CovFixture f(1);
    const auto plain = std::make_unique<BfState>(f.s());
    uint32_t seed = 11;
    float worst = 0.0f;
    for (int n = 0; n < 600; ++n) {
        for (int k = 0; k < kBins; ++k) {
            const float scale = std::ldexp(1.0f, k % 24 - 12);
            for (int m = 0; m < 4; ++m) {
                ovu_test::lcg_step(seed);
                const float re = scale * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
                ovu_test::lcg_step(seed);
                const float im = scale * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
                f.s().scratch.mic_spectrum[k][m] = plain->scratch.mic_spectrum[k][m] = {re, im};
            }
        }
        f.update();
        reference_update(*plain);
        if (n % 50 == 49) worst = std::max(worst, worst_relative(f.s().cov.noise_cov, plain->cov.noise_cov, kLaneMatrices));
    }
    RecordProperty("worst", std::to_string(worst));
    EXPECT_LT(worst, 1e-5f);
}

}  // namespace
}  // namespace ovu
