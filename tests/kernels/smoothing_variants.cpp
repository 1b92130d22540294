// The table's rows of the suppressor's smoothing across bins and its array
// functions, and of the detector's subframe energies.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "harness.h"
#include "kernels/kernels.h"
#include "kernels/lanes.h"

namespace ovu::kernel_test {
namespace {

using namespace kernels;

// The smoothers' inputs: non-negative (a first product of -0 is the one
// place the fixed-tap form departs from convolve_plain, and the suppressor
// smooths powers, SNRs and a 0/1 mask).
constexpr Domain kSmoothed{-30.0f, 30.0f, false, true, true, false, false, false};

// A ramp of 31 taps, a symmetric window of each count and the window with
// one tap moved off symmetry (which sends the fixed form back to the whole
// kernel).
std::vector<std::vector<float>> kernels_of(int taps) {
    std::vector<float> ramp(static_cast<size_t>(taps)), window(static_cast<size_t>(taps));
    for (int t = 0; t < taps; ++t) {
        ramp[static_cast<size_t>(t)] = 0.01f * static_cast<float>(t + 1) / 3.0f;
        window[static_cast<size_t>(t)] = 0.01f * static_cast<float>(std::min(t, taps - 1 - t) + 1) / 3.0f;
    }
    std::vector<float> skewed = window;
    skewed[static_cast<size_t>(taps - 2)] = std::nextafter(skewed[static_cast<size_t>(taps - 2)], 1.0f);
    return {ramp, window, skewed};
}

// Output counts that leave 0 to 3 outputs after the groups of four, and
// around the sixteen-output passes.
void convolve_row(Trial& t) {
    const auto k = kernels_of(31)[0];
    for (int n : {1, 3, 4, 15, 16, 17, 20, 35, 278, 288, 289}) {
        std::vector<float> in(static_cast<size_t>(n + 30)), got(static_cast<size_t>(n)), want(static_cast<size_t>(n));
        t.fill(in.data(), n + 30, kAnyFloat);
        t.variant([&] { convolve_lanes(in.data(), k.data(), 31, got.data(), n); });
        t.reference([&] { convolve_plain(in.data(), k.data(), 31, want.data(), n); });
        t.same("out", got.data(), want.data(), n);
        if (t.failed()) return;
    }
}

// 21 and 31 taps (and another count, handed on), with NaNs in the five
// floats it may read past the inputs; counts around the passes of 32
// outputs. The _blocks form writes the selected blocks alone (0, 2 and 8,
// the last of 257), with the same values.
void convolve_fixed(Trial& t, bool blocks) {
    constexpr uint32_t kBlocks = 0x105u;
    constexpr float kUntouched = -7.0f;
    for (int taps : {21, 31, 5}) {
        for (const auto& k : kernels_of(taps)) {
            for (int n : {1, 4, 8, 9, 15, 16, 17, 31, 32, 33, 35, 63, 257}) {
                std::vector<float> in(static_cast<size_t>(n + taps - 1 + 5), std::numeric_limits<float>::quiet_NaN());
                t.fill(in.data(), n + taps - 1, kSmoothed);
                std::vector<float> got(static_cast<size_t>(n), kUntouched), want(static_cast<size_t>(n));
                t.reference([&] { convolve_plain(in.data(), k.data(), taps, want.data(), n); });
                if (blocks) {
                    t.variant([&] { convolve_fixed_blocks_lanes(in.data(), k.data(), taps, got.data(), n, kBlocks); });
                    for (int j = 0; j < n; ++j) {
                        if ((kBlocks >> (j / kFixedBlock) & 1u) == 0) want[static_cast<size_t>(j)] = kUntouched;
                    }
                } else {
                    t.variant([&] { convolve_fixed_lanes(in.data(), k.data(), taps, got.data(), n); });
                }
                t.same("out", got.data(), want.data(), n);
                if (t.failed()) return;
            }
        }
    }
}
void convolve_fixed_row(Trial& t) { convolve_fixed(t, false); }
void convolve_fixed_blocks_row(Trial& t) { convolve_fixed(t, true); }

// The smoothing of the 257 bins read from the bins themselves against the
// plain convolution over the bins between zeros. The bins sit between NaNs
// and the work area starts as NaNs, so that a read outside the bins or of
// a zero not written shows; the selected blocks (0, 2, 7 and 8, the ends
// among them, and every block) alone are written. The _fast bodies, whose
// multiply-adds the target may fuse, within a unit in the last place per
// tap of the sum of the terms' magnitudes.
void smooth_bins(Trial& t, bool blocks, bool fast) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int taps : {21, 31, 5}) {
        const int half = taps / 2;
        std::vector<float> guarded(kBins + 2 * 64, nan), padded(static_cast<size_t>(kBins + taps), 0.0f);
        float* const bins = guarded.data() + 64;
        t.fill(bins, kBins, kSmoothed);
        std::copy(bins, bins + kBins, padded.begin() + half);
        const auto k = kernels_of(taps);
        for (size_t i = 1; i < k.size(); ++i) {
            std::vector<float> want(kBins), magnitude(kBins), work(static_cast<size_t>(kBins + taps + 8), nan);
            convolve_plain(padded.data(), k[i].data(), taps, want.data(), kBins);
            for (int j = 0; j < kBins; ++j) {
                double sum = 0.0;
                for (int u = 0; u < taps; ++u) sum += std::fabs(static_cast<double>(padded[static_cast<size_t>(j + u)]) * k[i][static_cast<size_t>(u)]);
                magnitude[static_cast<size_t>(j)] = static_cast<float>(sum);
            }
            const std::vector<uint32_t> selections = blocks ? std::vector<uint32_t>{0x185u, ~0u} : std::vector<uint32_t>{~0u};
            for (const uint32_t selected : selections) {
                constexpr float kUntouched = -7.0f;
                std::vector<float> got(kBins, kUntouched), expected = want;
                std::fill(work.begin(), work.end(), nan);
                const float* kernel = k[i].data();
                if (blocks) {
                    t.variant([&] {
                        (fast ? smooth_bins_blocks_fast : smooth_bins_blocks_lanes)(bins, kernel, taps, work.data(), got.data(), selected);
                    });
                    for (int j = 0; j < kBins; ++j) {
                        if ((selected >> (j / kFixedBlock) & 1u) == 0) expected[static_cast<size_t>(j)] = kUntouched;
                    }
                } else {
                    t.variant([&] { (fast ? smooth_bins_fast : smooth_bins_lanes)(bins, kernel, taps, work.data(), got.data()); });
                }
                if (!fast) {
                    t.same("y", got.data(), expected.data(), kBins);
                } else {
                    for (int j = 0; j < kBins && !t.failed(); ++j) {
                        const double bound = taps * std::ldexp(static_cast<double>(magnitude[static_cast<size_t>(j)]), -24);
                        const bool written = expected[static_cast<size_t>(j)] != kUntouched;
                        t.within_bound("y", j, got[static_cast<size_t>(j)], expected[static_cast<size_t>(j)], written ? bound : 0.0);
                    }
                }
                if (t.failed()) return;
            }
        }
    }
}
void smooth_bins_row(Trial& t) { smooth_bins(t, false, false); }
void smooth_bins_blocks_row(Trial& t) { smooth_bins(t, true, false); }
void smooth_bins_fast_row(Trial& t) { smooth_bins(t, false, true); }
void smooth_bins_blocks_fast_row(Trial& t) { smooth_bins(t, true, true); }

constexpr int kArray = 288;  // a multiple of four

void log10_row(Trial& t) {
    alignas(16) float x[kArray], got[kArray], want[kArray];
    t.fill(x, kArray, kAnyFloat);
    t.variant([&] { log10_lanes(x, got, kArray); });
    t.reference([&] { log10_plain(x, want, kArray); });
    t.same("out", got, want, kArray);
}

void exp_row(Trial& t) {
    alignas(16) float x[kArray], got[kArray], want[kArray];
    // Arguments across the range the exponential takes and beyond it.
    t.fill(x, kArray, {-10.0f, 7.0f, true, true, true, true, true, true});
    t.variant([&] { exp_lanes(x, got, kArray); });
    t.reference([&] { exp_plain(x, want, kArray); });
    t.same("out", got, want, kArray);
}

void pow_row(Trial& t) {
    alignas(16) float base[kArray], exponent[kArray], got[kArray], want[kArray];
    t.fill(base, kArray, kAnyFloat);
    t.fill(exponent, kArray, {-12.0f, 4.0f, true, true, true, true, true, true});
    t.variant([&] { pow_lanes(base, exponent, got, kArray); });
    t.reference([&] { pow_plain(base, exponent, want, kArray); });
    t.same("out", got, want, kArray);
}

// ----- the detector -----

#if defined(OVU_LANES_NEON)
void subframe_energies_row(Trial& t) {
    alignas(16) int16_t scratch[160];
    t.fill(scratch, 160);
    int32_t got[kVadBandCount][kVadSubframes], want[kVadBandCount][kVadSubframes];
    t.variant([&] { vad_subframe_energies_lanes(scratch, got); });
    t.reference([&] { vad_subframe_energies_plain(scratch, want); });
    t.same("sub", got[0], want[0], kVadBandCount * kVadSubframes);
}

// Sums across the whole range, the extremes and the rounding's halves.
void round_q11_row(Trial& t) {
    constexpr int kN = 130;  // groups of four and two more
    int32_t v[kN];
    int16_t got[kN], want[kN];
    for (int i = 0; i < kN; ++i) {
        v[i] = static_cast<int32_t>(t.next()) >> t.below(12);
        if (t.edges() && t.below(4) == 0) {
            const int32_t edges[] = {INT32_MIN, INT32_MAX, 1023, 1024, -1024, -1025, 32767 * 2048 + 1023,
                                     32767 * 2048 + 1024, -32768 * 2048 - 1025, 0};
            v[i] = edges[t.below(10)];
        }
    }
    t.variant([&] { round_q11_to_s16_lanes(v, got, kN); });
    t.reference([&] { round_q11_to_s16_plain(v, want, kN); });
    t.same("out", got, want, kN);
}
#endif

#if defined(__arm__) && defined(__ARM_FEATURE_DSP)
void mulw_add_row(Trial& t) {
    constexpr int kN = 512;
    int32_t a[kN], b[kN], c[kN], got[kN], want[kN];
    for (int i = 0; i < kN; ++i) {
        a[i] = static_cast<int32_t>(t.next()), b[i] = static_cast<int32_t>(t.next()), c[i] = static_cast<int32_t>(t.next());
        if (t.edges() && t.below(4) == 0) {
            const int32_t extremes[] = {INT32_MIN, INT32_MAX, 0, -1, 0x8000, 0x7FFF};
            a[i] = extremes[t.below(6)], b[i] = extremes[t.below(6)], c[i] = extremes[t.below(6)];
        }
    }
    t.variant([&] {
        for (int i = 0; i < kN; ++i) got[i] = mulw_add(a[i], b[i], c[i]);
    });
    t.reference([&] {
        for (int i = 0; i < kN; ++i) {
            const int64_t product = (static_cast<int64_t>(a[i]) * static_cast<int16_t>(b[i] & 0xFFFF)) >> 16;
            want[i] = static_cast<int32_t>(static_cast<uint32_t>(c[i]) + static_cast<uint32_t>(product));
        }
    });
    t.same("c + a s16(b) / 65536", got, want, kN);
}
#endif

}  // namespace

std::vector<Variant> smoothing_variants() {
    return {
        {"convolve", "lanes", "convolve_plain", kBitwise, nullptr, convolve_row, 2},
        {"convolve_fixed", "lanes", "convolve_plain", kBitwise, nullptr, convolve_fixed_row, 2},
        {"convolve_fixed_blocks", "lanes", "convolve_plain, the blocks selected", kBitwise, nullptr,
         convolve_fixed_blocks_row, 2},
        {"smooth_bins", "lanes", "convolve_plain over the bins between zeros", kBitwise, nullptr, smooth_bins_row, 2},
        {"smooth_bins_blocks", "lanes", "convolve_plain over the bins between zeros, the blocks selected", kBitwise,
         nullptr, smooth_bins_blocks_row, 2},
        {"smooth_bins", "fast", "convolve_plain over the bins between zeros, a unit per tap of the terms' sum",
         kOwnBound, nullptr, smooth_bins_fast_row, 2},
        {"smooth_bins_blocks", "fast", "the same, the blocks selected", kOwnBound, nullptr,
         smooth_bins_blocks_fast_row, 2},
        {"log10", "lanes", "log10_plain", kBitwise, nullptr, log10_row},
        {"exp", "lanes", "exp_plain", kBitwise, nullptr, exp_row},
        {"pow", "lanes", "pow_plain", kBitwise, nullptr, pow_row},
    };
}

std::vector<Variant> detector_variants() {
    return {
#if defined(OVU_LANES_NEON)
        {"vad_subframe_energies", "lanes", "vad_subframe_energies_plain", kBitwise, nullptr, subframe_energies_row},
        {"round_q11_to_s16", "lanes", "round_q11_to_s16_plain", kBitwise, nullptr, round_q11_row},
#else
        {"vad_subframe_energies", "lanes", "vad_subframe_energies_plain", kBitwise,
         "the four-lane body is the plain one where the lanes are not NEON", nullptr},
        {"round_q11_to_s16", "lanes", "round_q11_to_s16_plain", kBitwise,
         "the four-lane body is the plain one where the lanes are not NEON", nullptr},
#endif
#if defined(__arm__) && defined(__ARM_FEATURE_DSP)
        {"mulw_add", "smlawb", "the formula c + floor(a s16(b) / 65536)", kBitwise, nullptr, mulw_add_row},
#else
        {"mulw_add", "smlawb", "the formula c + floor(a s16(b) / 65536)", kBitwise,
         "no 32-bit ARM DSP multiply here: mulw_add is the formula itself", nullptr},
#endif
    };
}

}  // namespace ovu::kernel_test
