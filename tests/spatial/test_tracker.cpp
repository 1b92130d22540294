// The per-microphone noise trackers of the covariance update: the driver's
// update against the plain one, to the bit without fast paths and within
// stated relative errors with them, over bins whose levels span silence,
// subnormal and huge values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "common/denormals.h"
#include "kernels/lane_math.h"
#include "spatial/covariance.h"
#include "support/bf_fixture.h"
#include "support/lcg.h"

namespace ovu {
namespace {

// The largest |a - b| / max(|b|, floor) over count floats.
float worst_relative(const float* a, const float* b, size_t count, float floor) {
    float worst = 0.0f;
    for (size_t i = 0; i < count; ++i) {
        if (a[i] == b[i]) continue;
        worst = std::max(worst, std::fabs(a[i] - b[i]) / std::max(std::fabs(b[i]), floor));
    }
    return worst;
}

// Level of microphone m of bin k at update n: silence, subnormal, tiny,
// huge, and everyday levels that jump by 60 dB (the presence probability
// then reaches its cap).
float level(int k, int m, int n) {
    switch (k % 8) {
        case 0: return 0.0f;
        case 1: return m == 2 ? 0.0f : 1.0f;  // one silent microphone
        case 2: return 1e-40f;
        case 3: return 1e-18f;
        case 4: return 1e15f;
        case 5: return n >= 12 && n < 20 ? 1000.0f : 1.0f;
        default: return std::ldexp(1.0f, k % 30 - 15);
    }
}

TEST(Tracker, DriverTrackersMatchThePlainOnes) {
    // As in a frame: subnormals flushed.
    const FlushDenormals flush;
    for (uint32_t mode : {0u, 1u}) {
        ovu_test::BfBuffer b;
        b.init();
        BfConfigParam c = ovu_test::default_config();
        c.noise_estimation = mode;
        b.config(c);
        BfState& s = b.state();
        auto plain = std::make_unique<BfState>(s);
        uint32_t seed = 9;
        float worst_psd = 0.0f, worst_spp = 0.0f, worst_memory = 0.0f, worst_cov = 0.0f;
        for (int n = 0; n < 40; ++n) {
            for (int k = 0; k < kBins; ++k) {
                for (int m = 0; m < kMics; ++m) {
                    ovu_test::lcg_step(seed);
                    const float re = level(k, m, n) * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
                    ovu_test::lcg_step(seed);
                    const float im = level(k, m, n) * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
                    s.scratch.mic_spectrum[k][m] = plain->scratch.mic_spectrum[k][m] = {re, im};
                }
            }
            // The driver's trackers with the reference averaging, so that
            // the averages show the trackers' differences alone (the fast
            // averaging has its own test).
            bf_update_noise_covariance_plain_average(s.cov, bf_averaging(s), s.scratch.mic_spectrum);
            bf_update_noise_covariance_plain(plain->cov, bf_averaging(*plain), plain->scratch.mic_spectrum);
            constexpr size_t kTracked = sizeof s.cov.noise_psd / sizeof(float);
            worst_psd = std::max(worst_psd, worst_relative(&s.cov.noise_psd[0][0], &plain->cov.noise_psd[0][0], kTracked, 0.0f));
            worst_spp = std::max(worst_spp, worst_relative(&s.cov.spp_smoothed[0][0], &plain->cov.spp_smoothed[0][0], kTracked, 0.0f));
            worst_memory = std::max(worst_memory, worst_relative(&s.cov.snr_memory[0][0], &plain->cov.snr_memory[0][0], kTracked, 1e-3f));
            // The averages' entries are at most 1 in magnitude. (With fast
            // paths the bytes after R's lanes hold the trackers' own data.)
            constexpr size_t kAverages = OVU_FAST_PATHS ? kCovLaneFloats : kBins * sizeof(CMat4) / sizeof(float);
            worst_cov = std::max(worst_cov, worst_relative(&s.cov.noise_cov[0].e[0].re, &plain->cov.noise_cov[0].e[0].re,
                                                           kAverages, 1.0f));
            if (!OVU_FAST_PATHS) {
                ASSERT_EQ(worst_psd + worst_spp + worst_memory + worst_cov, 0.0f) << mode << " " << n;
            } else {
                // The SNR memory carries its differences from update to
                // update. In the bins where the 60 dB jump makes G nearly 1,
                // the plain 1 - G keeps only a few bits, and the average,
                // normalised by the trace, shows the direction of the noise
                // parts at that precision.
                ASSERT_LT(worst_psd, 4e-6f) << mode << " " << n;
                ASSERT_LT(worst_spp, 4e-6f) << mode << " " << n;
                ASSERT_LT(worst_memory, 1e-4f) << mode << " " << n;
                ASSERT_LT(worst_cov, 1e-2f) << mode << " " << n;
            }
        }
        std::printf("mode %u, worst relative differences: noise power %.2g, presence %.2g, SNR memory %.2g, average %.2g\n",
                    mode, worst_psd, worst_spp, worst_memory, worst_cov);
    }
}

// The fast trackers' s 2^t (t = the SNR term of the presence probability,
// at most 0, and s = 1 + K folded into the polynomial): close to s exp2(t)
// where the result is a normal float, across the rounding of t to its
// nearest integer (the halves and just past them), and at and below the
// floor of its range s 2^-126 (not an exponent field wrapped round).
TEST(Tracker, PresenceExponentialFollowsExp2) {
    const float near[] = {0.0f, -1e-8f, -0.25f, -0.5f, -0.50000006f, -0.7f, -1.0f, -1.5f, -2.5f, -13.7f, -64.5f, -100.0f, -125.5f};
    for (const double s : {1.0, 32.6227766}) {
        const ScaledExp2Lanes c = scaled_exp2_lanes(s);
        for (const float t : near) {
            const float got = f4_lane(f4_scaled_exp2_nonpositive(f4_splat(t), c), 0);
            const double want = s * std::exp2(static_cast<double>(t));
            EXPECT_LE(std::fabs(got - want), 4e-7 * want) << s << " " << t;
        }
        for (const float t : {-126.0f, -127.5f, -1000.0f, -std::numeric_limits<float>::infinity()}) {
            const float got = f4_lane(f4_scaled_exp2_nonpositive(f4_splat(t), c), 0);
            const double want = std::ldexp(s, -126);
            EXPECT_LE(std::fabs(got - want), 4e-7 * want) << s << " " << t;
        }
    }
}

}  // namespace
}  // namespace ovu
