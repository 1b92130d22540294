// The suppressor's stages on spectra written by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>

#include "common/denormals.h"
#include "kernels/lanes.h"
#include "ns/ns.h"
#include "support/bf_fixture.h"
#include "support/lcg.h"

namespace ovu {
namespace {

// A suppressor state with the start values of an initialised handle.
struct NsFixture {
    ovu_test::BfBuffer b;
    explicit NsFixture(uint32_t mode = 15) {
        b.init();
        BfConfigParam c = ovu_test::default_config();
        c.noise_supression_mode = mode;
        b.config(c);
    }
    NsState& ns() { return b.state().ns; }
    NsScratch& rows() { return b.state().scratch.ns; }
    // Stationary spectrum with seeded magnitudes around `level`.
    void noise_spectrum(uint32_t& seed, float level) {
        for (Complex& y : ns().ns_input_spectrum) {
            ovu_test::lcg_step(seed);
            const float re = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * level;
            ovu_test::lcg_step(seed);
            const float im = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * level;
            y = {re, im};
        }
    }
};

TEST(NsStages, StartUpKeepsTheMinimaAtZeroUntilTheNinthSwitch) {
    NsFixture f;
    uint32_t seed = 4;
    for (int frame = 1; frame <= 150; ++frame) {
        f.noise_spectrum(seed, 100.0f);
        ns_process(&f.ns(), &f.rows());
        // The window switches on every 15th frame.
        ASSERT_EQ(f.ns().window_counter, frame % 15) << frame;
        if (frame < 135) {
            for (int k = 0; k < kBins; ++k) {
                ASSERT_EQ(f.ns().min_power[k], 0.0f) << frame;
                // With fast paths the presence of bins 0..255 goes from
                // the registers into the average only: its staying 0 (the
                // weight of the old average 1) shows the presence there.
                if (!OVU_FAST_PATHS || k == kBins - 1) {
                    ASSERT_EQ(f.rows().noise_presence[k], 1.0f) << frame;
                }
                ASSERT_EQ(f.ns().avg_noise_power[k], 0.0f) << frame;
                ASSERT_EQ(f.rows().absence_mask[k], 0.0f) << frame;
            }
        }
        if (frame == 135) {
            for (int k = 0; k < kBins; ++k) ASSERT_GT(f.ns().min_power[k], 0.0f) << k;
        }
    }
    // From then on the noise estimate follows the input.
    int following = 0;
    for (int k = 0; k < kBins; ++k) following += f.ns().avg_noise_power[k] > 0.0f;
    EXPECT_GT(following, kBins / 2);
    // The second pass over the noise-like bins runs on every frame as well,
    // although no later stage reads it: nothing in the output would show it
    // skipped.
    int second_pass = 0;
    for (int k = 0; k < kBins; ++k) {
        second_pass += f.ns().cond_smoothed_power[k] > 0.0f;
    }
    EXPECT_GT(second_pass, kBins / 2);
}

TEST(NsStages, LowestBinsGetTheSmallestGainAndZeroNoisePassesTheRest) {
    // Noise scale 0 (mode 0): the noise power is 0, every factor of the
    // absence probability is 1, and the gain is 1 above bin 1.
    NsFixture f(0);
    uint32_t seed = 8;
    for (int frame = 0; frame < 160; ++frame) {
        f.noise_spectrum(seed, 500.0f);
        ns_process(&f.ns(), &f.rows());
        for (int k = 0; k < kBins; ++k) ASSERT_EQ(f.ns().noise_power[k], 0.0f);
        EXPECT_EQ(f.rows().gain[0], 1e-6f);
        EXPECT_EQ(f.rows().gain[1], 1e-6f);
        EXPECT_EQ(f.ns().ns_output_spectrum[1].re, 1e-6f * f.ns().ns_input_spectrum[1].re);
        for (int k = 2; k < kBins; ++k) {
            ASSERT_EQ(f.rows().absence[k], 0.0f) << k;
            ASSERT_EQ(f.rows().gain[k], 1.0f) << k;
            ASSERT_EQ(f.ns().ns_output_spectrum[k].re, f.ns().ns_input_spectrum[k].re);
        }
    }
}

TEST(NsStages, CertainAbsenceGivesTheApproximatedFloorGain) {
    NsFixture f;
    uint32_t seed = 2;
    f.noise_spectrum(seed, 100.0f);
    ns_estimate_snr(&f.ns(), &f.rows());
    for (int k = 0; k < kBins; ++k) {
        f.rows().absence[k] = 0.95f;
        f.ns().noise_power[k] = 50.0f;
    }
    ns_spectral_gain(&f.ns(), &f.rows());
    for (int k = 2; k < 256; ++k) {
        ASSERT_EQ(f.rows().presence[k], 0.0f);
        ASSERT_FLOAT_EQ(f.rows().gain[k], 0.19032037f) << k;
    }
    // Bin 256 as the library gives it: exactly the floor, and eta with the
    // square of G_H1 rounded once.
    const NsScratch& r = f.rows();
    EXPECT_EQ(r.gain[256], 0.17782794f);
    EXPECT_EQ(f.ns().prio_memory[256], r.post_snr[256] * (r.gain_h1[256] * r.gain_h1[256]));
}

TEST(NsStages, AbsentBinsTakeOneGainWhateverTheirNeighbours) {
    // Bins with q above 0.9f (0.9 or more in double) have p = 0 and the gain
    // G_min^1 as the coarse powers give it, the same for every G_H1: whether
    // the whole group of four is absent (which may skip the powers) or only
    // some of its bins are, next to present ones, on both sides of the edge.
    NsFixture f;
    uint32_t seed = 5;
    f.noise_spectrum(seed, 100.0f);
    ns_estimate_snr(&f.ns(), &f.rows());
    const float just_above = std::nextafter(0.9f, 1.0f);
    for (int k = 0; k < kBins; ++k) {
        const int group = k / 4, lane = k % 4;
        const bool mixed = group % 3 == 1, present = mixed && lane == group % 4;
        f.rows().absence[k] = present ? (group % 2 ? 0.3f : 0.9f) : (k % 2 ? just_above : 0.97f);
        f.ns().noise_power[k] = 20.0f + static_cast<float>(k);
    }
    ns_spectral_gain(&f.ns(), &f.rows());
    const uint32_t absent_gain = std::bit_cast<uint32_t>(f.rows().gain[4]);
    for (int k = 2; k < 256; ++k) {
        if (f.rows().absence[k] > 0.9f) {
            ASSERT_EQ(std::bit_cast<uint32_t>(f.rows().presence[k]), 0u) << k;
            ASSERT_EQ(std::bit_cast<uint32_t>(f.rows().gain[k]), absent_gain) << k;
        } else {
            ASSERT_GT(f.rows().presence[k], 0.0f) << k;
        }
    }
    EXPECT_NEAR(f.rows().gain[4], 0.19032037f, 1e-6f);
}

TEST(NsStages, LevelsAndFactorsOfEverySmoothedSnr) {
    // Smoothed SNRs of every kind: +0 (also from subnormal averages, which
    // the frame's arithmetic flushes), infinite, NaN and a seeded spread from
    // 1e-3 to 1e3 (the factor's ramp is -10 to -5 dB). Valid ones have the
    // level 10 log10 and the factor of its ramp, the others the factor 1.
    // Fast paths keep the factors only, the ramp's value at the exact level
    // (within the rounding of their coarser level).
    const FlushDenormals flush;
    NsFixture f;
    uint32_t seed = 9;
    for (int k = 0; k < kBins; ++k) {
        ovu_test::lcg_step(seed);
        float zeta = std::pow(10.0f, 6.0f * static_cast<float>(seed >> 8) / 16777216.0f - 3.0f);
        if (k < 40) zeta = 0.0f;
        if (k >= 40 && k < 60) zeta = 3e-39f;
        if (k == 65) zeta = INFINITY;
        if (k == 250) zeta = NAN;
        f.ns().prio_snr_avg[k] = zeta / 0.7f;
        f.rows().prio_snr[k] = 0.0f;
    }
    ns_speech_absence(&f.ns(), &f.rows());
    const NsScratch& r = f.rows();
    int valid = 0, invalid = 0;
    for (const auto& [snr, level, factor] : {std::tuple{r.local_snr, r.local_level, r.p_local},
                                             std::tuple{r.global_snr, r.global_level, r.p_global}}) {
        for (int k = 0; k < kBins; ++k) {
            if (!(snr[k] >= 1.17549435e-38f && snr[k] <= 3.40282347e38f)) {
                ++invalid;
                ASSERT_EQ(factor[k], 1.0f) << k;
                continue;
            }
            ++valid;
            const double db = 10.0 * std::log10(static_cast<double>(snr[k]));
            if (!OVU_FAST_PATHS) {
                ASSERT_NEAR(level[k], db, 1e-5 * std::max(1.0, std::fabs(db))) << k << " " << snr[k];
            }
            if (factor == r.p_local) continue;  // the speech band may clear these
            const double ramp_db = OVU_FAST_PATHS ? db : static_cast<double>(level[k]);
            const double ramp = std::clamp(0.005 + 0.995 * (ramp_db + 10.0) / 5.0, 0.005, 1.0);
            ASSERT_NEAR(factor[k], ramp, OVU_FAST_PATHS ? 1e-5 : 1e-6) << k << " " << db;
        }
    }
    EXPECT_GT(valid, 300);
    EXPECT_GT(invalid, 60);
}

TEST(NsStages, ConditionalSmoothingOfUniformMasksIsTheConvolutions) {
    // The mask and the masked power smoothed across bins as the smoother
    // gives them, to the bit, with stretches where the mask is 1 throughout
    // (the masked power is the power there), 0 throughout, and mixed,
    // their edges inside and across the blocks the fast path takes whole,
    // and both ends of the spectrum.
    NsFixture f;
    uint32_t seed = 9;
    for (int k = 0; k < kBins; ++k) {
        ovu_test::lcg_step(seed);
        const float level = 1.0f + static_cast<float>(seed >> 8) / 16777216.0f;  // 1 to 2: noise-like
        const bool speech = (k >= 84 && k < 150) || (k >= 180 && k < 224 && k % 3 == 0) || k == 250;
        f.rows().power[k] = speech ? 100.0f * level : level;
    }
    ns_smooth_power(&f.ns(), &f.rows());
    for (int k = 0; k < kBins; ++k) {
        f.ns().min_power[k] = 1.0f;
        f.ns().smoothed_power[k] = 1.0f;
    }
    for (int k = 0; k < kBins; ++k) f.ns().cond_smoothed_power[k] = 0.5f + static_cast<float>(k % 5);
    const auto before = std::make_unique<NsState>(f.ns());
    ns_track_cond_minima(&f.ns(), &f.rows());
    float mask[kBins], masked[kBins], mask_smoothed[kBins], masked_smoothed[kBins];
    for (int k = 0; k < kBins; ++k) {
        mask[k] = f.rows().absence_mask[k];
        masked[k] = mask[k] * f.rows().power[k];
        ASSERT_EQ(mask[k], f.rows().power[k] < 50.0f ? 1.0f : 0.0f) << k;
    }
    ns_smooth_bins(&f.rows(), mask, mask_smoothed);
    ns_smooth_bins(&f.rows(), masked, masked_smoothed);
    if (!OVU_FAST_PATHS) {
        for (int k = 0; k < kBins; ++k) {
            ASSERT_EQ(std::bit_cast<uint32_t>(f.rows().absence_mask_smoothed[k]), std::bit_cast<uint32_t>(mask_smoothed[k])) << k;
            ASSERT_EQ(std::bit_cast<uint32_t>(f.rows().masked_power_smoothed[k]), std::bit_cast<uint32_t>(masked_smoothed[k])) << k;
        }
        return;
    }
    // The fast path keeps the smoothed rows of bins 0..255 to itself: the
    // smoothed conditional power it gives, against the quotient of the
    // convolutions (the last smoothed value where the smoothed mask is 0)
    // smoothed in time in its single-precision steps.
    for (int k = 0; k + 4 <= kBins; k += 4) {
        const F4 weight = f4_load(mask_smoothed + k), last = f4_load(before->cond_smoothed_power + k);
        const F4 cond = f4_select(f4_above(weight, 0.0f), f4_load(masked_smoothed + k) * f4_reciprocal(weight), last);
        float want[4];
        f4_store(want, f4_mul_add_fast(f4_splat(static_cast<float>(0.9)) * last, f4_splat(static_cast<float>(1.0 - 0.9)), cond));
        for (int l = 0; l < 4; ++l) {
            ASSERT_EQ(std::bit_cast<uint32_t>(f.ns().cond_smoothed_power[k + l]), std::bit_cast<uint32_t>(want[l])) << k + l;
        }
    }
    EXPECT_EQ(std::bit_cast<uint32_t>(f.rows().absence_mask_smoothed[kBins - 1]), std::bit_cast<uint32_t>(mask_smoothed[kBins - 1]));
    EXPECT_EQ(std::bit_cast<uint32_t>(f.rows().masked_power_smoothed[kBins - 1]), std::bit_cast<uint32_t>(masked_smoothed[kBins - 1]));
}

TEST(NsStages, SnrStageIsThePowerThenTheRefresh) {
    // |Y|^2 and the SNRs in one pass against the power bin by bin followed
    // by the refresh, to the bit: noise powers below their floor and
    // above, silent bins, a-priori terms below the floor and above. (The
    // fast paths' power with the target's fused multiply-add, where it has
    // one, but for bin 256.)
    NsFixture f;
    uint32_t seed = 31;
    const auto fraction = [&seed] { return static_cast<float>(ovu_test::lcg_step(seed) >> 8) / 16777216.0f; };
    for (int round = 0; round < 4; ++round) {
        for (int k = 0; k < kBins; ++k) {
            const float level = k % 9 == 0 ? 0.0f : 100.0f * fraction();
            f.ns().ns_input_spectrum[k] = {level * (fraction() - 0.5f), level * (fraction() - 0.5f)};
            f.ns().noise_power[k] = k % 5 == 0 ? 1e-7f * fraction() : 50.0f * fraction();
            f.ns().prio_memory[k] = k % 3 == 0 ? 0.01f * fraction() : 20.0f * fraction();
        }
        const auto want = std::make_unique<NsState>(f.ns());
        const auto want_rows = std::make_unique<NsScratch>(f.rows());
        ns_estimate_snr(&f.ns(), &f.rows());
        for (int k = 0; k < kBins; ++k) {
            const Complex y = want->ns_input_spectrum[k];
            const bool fused = OVU_FAST_PATHS && kLanesFused && k < kBins - 1;
            want_rows->power[k] = fused ? std::fma(y.im, y.im, y.re * y.re) : y.re * y.re + y.im * y.im;
        }
        ns_refresh_snr(want.get(), want_rows.get());
        for (int k = 0; k < kBins; ++k) {
            ASSERT_EQ(std::bit_cast<uint32_t>(f.rows().power[k]), std::bit_cast<uint32_t>(want_rows->power[k])) << k;
            ASSERT_EQ(std::bit_cast<uint32_t>(f.rows().post_snr[k]), std::bit_cast<uint32_t>(want_rows->post_snr[k])) << k;
            ASSERT_EQ(std::bit_cast<uint32_t>(f.rows().prio_snr[k]), std::bit_cast<uint32_t>(want_rows->prio_snr[k])) << k;
        }
    }
}

TEST(NsStages, SnrFloorAndSilentBins) {
    NsFixture f;
    for (int k = 0; k < kBins; ++k) {
        f.ns().ns_input_spectrum[k] = {0.0f, 0.0f};
        f.ns().noise_power[k] = 1.0f;
        f.ns().prio_memory[k] = k % 2 ? 0.0f : 2.0f;
    }
    ns_estimate_snr(&f.ns(), &f.rows());
    for (int k = 0; k < kBins; ++k) {
        ASSERT_EQ(f.rows().post_snr[k], 0.0f);
        // (Fast paths leave v to the stages that need it.)
        if (!OVU_FAST_PATHS) {
            ASSERT_EQ(f.rows().v_term[k], 0.0f);
        }
        // 0.95 * eta, or the floor where that is below it.
        ASSERT_EQ(f.rows().prio_snr[k], k % 2 ? 0.031622775f : static_cast<float>(0.95 * 2.0)) << k;
    }
    // v = 0: the gain under speech presence is 1.
    ns_spectral_gain(&f.ns(), &f.rows());
    for (int k = 0; k < kBins; ++k) ASSERT_EQ(f.rows().gain_h1[k], 1.0f) << k;
}

TEST(NsStages, NoiseAverageFollowsThePresenceProbability) {
    NsFixture f;
    for (int k = 0; k < kBins; ++k) {
        f.ns().avg_noise_power[k] = 10.0f;
        f.rows().power[k] = 20.0f;
        f.rows().noise_presence[k] = k % 2 ? 1.0f : 0.0f;
    }
    ns_update_noise(&f.ns(), &f.rows());
    for (int k = 0; k < kBins; ++k) {
        const float want = k % 2 ? 10.0f : 10.0f * 0.85f + (1.0f - 0.85f) * 20.0f;
        ASSERT_EQ(f.ns().avg_noise_power[k], want) << k;
        ASSERT_EQ(f.ns().noise_power[k], 1.5f * want) << k;
    }
}

TEST(NsStages, PresenceProbabilityThresholds) {
    NsFixture f;
    // Power over the minimum / 1.66: exactly 3 counts as speech, exactly 1
    // (with a low smoothed power) as noise.
    for (int k = 0; k < kBins; ++k) {
        f.ns().min_power[k] = 1.0f;
        f.ns().smoothed_power[k] = 1.0f;
        f.rows().power[k] = k == 10 ? static_cast<float>(3.0 * 1.66) : static_cast<float>(1.66);
    }
    ns_noise_presence(&f.ns(), &f.rows());
    EXPECT_EQ(f.rows().noise_presence[10], 1.0f);
    EXPECT_EQ(f.rows().noise_presence[11], 0.0f);
}

// The largest difference between the floats of two records, relative to
// the reference value or to 0.01 where that is larger (the gains, the
// probabilities and the levels around 0 dB); NaN against NaN counts as equal.
float worst_difference(const void* a, const void* b, size_t bytes) {
    const auto* x = static_cast<const float*>(a);
    const auto* y = static_cast<const float*>(b);
    float worst = 0.0f;
    for (size_t i = 0; i < bytes / sizeof(float); ++i) {
        if (x[i] == y[i] || (std::isnan(x[i]) && std::isnan(y[i]))) continue;
        const float d = std::fabs(x[i] - y[i]) / std::max(std::fabs(y[i]), 0.01f);
        worst = std::max(worst, std::isnan(d) ? 1.0f : d);
    }
    return worst;
}
// The coarse power of the gains (pow(G_H1, 2) for eta) roughly doubles the
// differences of G_H1; 1.1e-5 is the largest seen on armhf.
constexpr float kFastTolerance = 3e-5f;

// The stages before the gain, in turn, on the fixture's frame.
void run_noise_stages(NsFixture& f) {
    ns_estimate_snr(&f.ns(), &f.rows());
    ns_smooth_power(&f.ns(), &f.rows());
    ns_track_minima(&f.ns(), &f.rows());
    ns_track_cond_minima(&f.ns(), &f.rows());
    ns_noise_presence(&f.ns(), &f.rows());
    ns_update_noise(&f.ns(), &f.rows());
}

TEST(NsStages, FourBinGainHalvesMatchTheOneBinReference) {
    // Whole states compared after each half, over frames that start up,
    // settle, fall quiet and return, for a zero and a nonzero noise scale:
    // the fast paths within kFastTolerance.
    if (!OVU_FAST_PATHS) GTEST_SKIP() << "a plain build runs the one-bin references themselves";
    const FlushDenormals flush;
    float largest = 0.0f;
    for (uint32_t mode : {15u, 0u, 30u}) {
        NsFixture f(mode);
        uint32_t seed = 11 + mode;
        for (int frame = 0; frame < 220; ++frame) {
            const float level = frame % 70 < 40 ? 300.0f : (frame % 70 < 55 ? 2.0f : 4000.0f);
            f.noise_spectrum(seed, level);
            run_noise_stages(f);
            // A few bins pushed past the edges of the factors and the E1 range.
            f.rows().prio_snr[3 + frame % 200] = frame % 2 ? 0.0f : 1e6f;
            const auto plain = std::make_unique<NsState>(f.ns());
            const auto plain_rows = std::make_unique<NsScratch>(f.rows());
            const auto same = [&] {
                // The lanes' E1, exponential and reciprocals
                // within a few units in the last place of the reference.
                // The work rows hold arguments in transit, which the fast
                // path arranges in its own way; the levels in dB, which it
                // does not keep, are taken from the reference.
                std::memcpy(f.rows().local_level, plain_rows->local_level, sizeof plain_rows->local_level);
                std::memcpy(f.rows().global_level, plain_rows->global_level, sizeof plain_rows->global_level);
                const float worst = std::max(worst_difference(&f.ns(), plain.get(), sizeof(NsState)),
                                             worst_difference(&f.rows(), plain_rows.get(), offsetof(NsScratch, work)));
                largest = std::max(largest, worst);
                return worst < kFastTolerance;
            };
            ns_speech_absence(&f.ns(), &f.rows());
            ns_speech_absence_plain(plain.get(), plain_rows.get());
            ASSERT_TRUE(same()) << "absence, mode " << mode << " frame " << frame;
            ns_spectral_gain(&f.ns(), &f.rows());
            ns_spectral_gain_plain(plain.get(), plain_rows.get());
            ASSERT_TRUE(same()) << "gain, mode " << mode << " frame " << frame;
        }
    }
    RecordProperty("largest_difference", std::to_string(largest));
}

TEST(NsStages, FourBinNoiseStagesMatchTheOneBinReference) {
    // Stages 2, 3, 4 and 6 each from the same state as their one-bin
    // references, over frames that start up, settle, fall quiet and
    // return, past several window switches (the minima's stores shift
    // every 15 frames): the fast paths (single-precision smoothing and
    // noise average, the reciprocal for the conditional power, vmin)
    // within kFastTolerance.
    if (!OVU_FAST_PATHS) GTEST_SKIP() << "a plain build runs the one-bin references themselves";
    const FlushDenormals flush;
    using Stage = void (*)(NsState*, NsScratch*);
    const struct {
        const char* name;
        Stage lanes, plain;
    } stages[] = {
        {"smoothing", ns_smooth_power, ns_smooth_power_plain},
        {"minima", ns_track_minima, ns_track_minima_plain},
        {"conditional minima", ns_track_cond_minima, ns_track_cond_minima_plain},
        {"noise update", ns_update_noise, ns_update_noise_plain},
    };
    for (uint32_t mode : {15u, 30u}) {
        NsFixture f(mode);
        uint32_t seed = 21 + mode;
        for (int frame = 0; frame < 200; ++frame) {
            const float level = frame % 70 < 40 ? 300.0f : (frame % 70 < 55 ? 2.0f : 4000.0f);
            f.noise_spectrum(seed, level);
            ns_estimate_snr(&f.ns(), &f.rows());
            for (const auto& stage : stages) {
                if (stage.lanes == ns_update_noise) ns_noise_presence(&f.ns(), &f.rows());
                const auto plain = std::make_unique<NsState>(f.ns());
                const auto plain_rows = std::make_unique<NsScratch>(f.rows());
                stage.lanes(&f.ns(), &f.rows());
                stage.plain(plain.get(), plain_rows.get());
                {
                    // The fast conditional minima keep I_f, S~_f and M_f of
                    // bins 0..255 to themselves (nothing reads them after
                    // the stage; the state compared here depends on them):
                    // those rows taken from the reference.
                    if (stage.lanes == ns_track_cond_minima) {
                        constexpr size_t from = offsetof(NsScratch, absence_mask_smoothed);
                        constexpr size_t to = offsetof(NsScratch, masked_power_smoothed) + sizeof(BinArray);
                        std::memcpy(reinterpret_cast<char*>(&f.rows()) + from,
                                    reinterpret_cast<const char*>(plain_rows.get()) + from, to - from);
                    }
                    const float worst = std::max(worst_difference(&f.ns(), plain.get(), sizeof(NsState)),
                                                 worst_difference(&f.rows(), plain_rows.get(), sizeof(NsScratch)));
                    ASSERT_LT(worst, kFastTolerance) << stage.name << ", mode " << mode << " frame " << frame;
                }
            }
            ns_compute_gain(&f.ns(), &f.rows());
        }
    }
}

TEST(NsStages, StagesJoinedInOnePassEqualTheStagesInTurn) {
    // The smoothing with the minima, and the noise presence with the noise
    // update, each pair from the same states as the two stages in turn,
    // over frames that start up, settle, fall quiet and return, past the
    // ninth window switch (the minima are 0 until then): to the bit.
    if (!OVU_FAST_PATHS) GTEST_SKIP() << "a plain build runs the one-bin references themselves";
    const FlushDenormals flush;
    using Stage = void (*)(NsState*, NsScratch*);
    const struct {
        Stage joined, first, second;
    } pairs[] = {
        {ns_smooth_power_and_track_minima, ns_smooth_power, ns_track_minima},
        {ns_noise_presence_and_update_noise, ns_noise_presence, ns_update_noise},
    };
    NsFixture f;
    uint32_t seed = 41;
    for (int frame = 0; frame < 200; ++frame) {
        const float level = frame % 50 < 25 ? 300.0f : (frame % 50 < 40 ? 2.0f : 4000.0f);
        f.noise_spectrum(seed, level);
        ns_estimate_snr(&f.ns(), &f.rows());
        for (const auto& pair : pairs) {
            const auto staged = std::make_unique<NsState>(f.ns());
            const auto staged_rows = std::make_unique<NsScratch>(f.rows());
            pair.first(staged.get(), staged_rows.get());
            pair.second(staged.get(), staged_rows.get());
            pair.joined(&f.ns(), &f.rows());
            ASSERT_EQ(std::memcmp(&f.ns(), staged.get(), sizeof(NsState)), 0) << frame;
            // With fast paths the joined update leaves the presence of bins
            // 0..255 unwritten (the update reads it as it is made): the
            // rows but those, which the averages compared above depend on.
            size_t skip_from = sizeof(NsScratch), skip_to = sizeof(NsScratch);
            if (pair.joined == ns_noise_presence_and_update_noise) {
                skip_from = offsetof(NsScratch, noise_presence);
                skip_to = skip_from + (kBins - 1) * sizeof(float);
            }
            const auto* joined_bytes = reinterpret_cast<const unsigned char*>(&f.rows());
            const auto* staged_bytes = reinterpret_cast<const unsigned char*>(staged_rows.get());
            ASSERT_EQ(std::memcmp(joined_bytes, staged_bytes, skip_from), 0) << frame;
            ASSERT_EQ(std::memcmp(joined_bytes + skip_to, staged_bytes + skip_to, sizeof(NsScratch) - skip_to), 0) << frame;
            if (pair.joined == ns_smooth_power_and_track_minima) ns_track_cond_minima(&f.ns(), &f.rows());
        }
        ns_compute_gain(&f.ns(), &f.rows());
    }
}

TEST(NsStages, JoinedPresenceAndUpdateEqualTheStagesOnTheRamp) {
    // Power from 0.5 to 3.5 times the biased minimum, so that most groups of
    // four mix bins on the ramp between noise and speech with bins of
    // either; a smoothed power above its ratio in every seventh bin, a
    // minimum of 0 (the floor) in every eleventh, a-priori SNRs from the
    // floor to 30 and a-posteriori ones up to 300 (e^-v down to its
    // clamp): the joined pass against the two stages in turn, to the bit.
    if (!OVU_FAST_PATHS) GTEST_SKIP() << "a plain build runs the one-bin references themselves";
    const FlushDenormals flush;
    NsFixture f;
    uint32_t seed = 12;
    const auto fraction = [&seed] { return static_cast<float>(ovu_test::lcg_step(seed) >> 8) / 16777216.0f; };
    for (int round = 0; round < 8; ++round) {
        f.ns().noise_scale = 1.0f + 0.25f * static_cast<float>(round);
        for (int k = 0; k < kBins; ++k) {
            const float minimum = k % 11 == 0 ? 0.0f : 0.01f + 100.0f * fraction();
            f.ns().min_power[k] = minimum;
            f.rows().power[k] = (0.5f + 3.0f * fraction()) * 1.66f * minimum;
            f.ns().smoothed_power[k] = (k % 7 == 0 ? 2.0f : 1.0f) * 1.66f * minimum;
            f.ns().avg_noise_power[k] = 50.0f * fraction();
            f.rows().prio_snr[k] = 0.031622775f + 30.0f * fraction();
            f.rows().post_snr[k] = (round % 2 ? 300.0f : 10.0f) * fraction();
            f.rows().v_term[k] = f.rows().post_snr[k] * f.rows().prio_snr[k] / (1.0f + f.rows().prio_snr[k]);
        }
        const auto staged = std::make_unique<NsState>(f.ns());
        const auto staged_rows = std::make_unique<NsScratch>(f.rows());
        ns_noise_presence(staged.get(), staged_rows.get());
        ns_update_noise(staged.get(), staged_rows.get());
        int ramp = 0;
        for (int k = 0; k < kBins; ++k) {
            const double ratio = f.rows().power[k] / (1.66 * std::max(f.ns().min_power[k], 1e-10f));
            ramp += ratio > 1.0 && ratio < 3.0 && k % 7 != 0;
        }
        ASSERT_GT(ramp, kBins / 3);
        ns_noise_presence_and_update_noise(&f.ns(), &f.rows());
        ASSERT_EQ(std::memcmp(&f.ns(), staged.get(), sizeof(NsState)), 0) << round;
        // The rows too, but for the presence of bins 0..255 that the fast
        // joined pass keeps in registers only.
        std::memcpy(f.rows().noise_presence, staged_rows->noise_presence, (kBins - 1) * sizeof(float));
        ASSERT_EQ(std::memcmp(&f.rows(), staged_rows.get(), sizeof(NsScratch)), 0) << round;
    }
}

TEST(NsStages, SmoothingAcrossBinsLeavesOutTermsBeyondTheEdges) {
    NsFixture f;
    float x[kBins] = {}, y[kBins];
    x[0] = 1.0f;
    x[128] = 1.0f;
    ns_smooth_bins(&f.rows(), x, y);
    EXPECT_FLOAT_EQ(y[128], 0.0909f);
    EXPECT_FLOAT_EQ(y[118], 0.0018f);
    EXPECT_FLOAT_EQ(y[138], 0.0018f);
    EXPECT_EQ(y[139], 0.0f);
    EXPECT_FLOAT_EQ(y[0], 0.0909f);
    EXPECT_FLOAT_EQ(y[10], 0.0018f);
}

}  // namespace
}  // namespace ovu
