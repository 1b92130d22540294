// The suppressor's kernels of stages 1 to 6: SNRs, the smoothing in time
// and the minima, the noise-like mask and the conditional minima, the
// presence probability and the noise average, the minimum windows' switch.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernels/kernels.h"
#include "kernels/lane_math.h"
#include "kernels/lanes.h"
#include "kernels/ns_lanes.h"

namespace ovu::kernels {
namespace {

using namespace ns_lanes;

// Estimates, bin by bin, how strongly a spectrum stands above its noise, and updates that noise
// estimate. The SNR kernels divide the power by the noise power left by the last average;
// smoothing in time then feeds the running minima, against which the mask and the presence ratios
// are measured. Presence sets how far the noise average moves towards the new power, which closes
// the loop through the noise power row. The kernels share one set of rows in NsRows and update
// many in place, so a stage has to run after those whose rows it reads. The plain forms work bin
// by bin and the fast ones four bins at a time.
constexpr double kTimeOld = 0.9;                   // time smoothing of the power
constexpr double kTimeNew = 0.09999999999999998;   // 1 - 0.9 in double precision
// Both mask factors already carry the 1.66 bias, so the mask compares a power with a multiple of
// the minimum directly. No division takes place, and a minimum of zero needs no floor there.
constexpr double kMaskPowerFactor = 7.635999999999999;   // 4.6 * 1.66
constexpr double kMaskSmoothFactor = 2.7721999999999998; // 1.67 * 1.66
constexpr double kMinimumBias = 1.66;              // applied to the minimum in the ratios
constexpr double kMinimumFloor = 1e-10;            // smallest minimum used as divisor
constexpr float kPresencePowerRatio = 3.0f;
constexpr double kPresenceSmoothRatio = 1.67;
constexpr double kNoiseOld = 0.85;                 // noise averaging at certain absence
constexpr double kNoisePresence = 0.15000000000000002;  // 1 - 0.85 in double precision
// The fast loops that stop here leave the bins from this index on unwritten. The plain forms take
// a first and an end bin, so they can be run on that remainder.
constexpr int kGroupedBins = kBins - kBins % 4;    // bins of the groups of four

// The weighted sum is formed in double and rounded to float once, at the end. An old value of 2
// and a new one of 12 give 0.9 * 2 + 0.1 * 12 = 3.
float smooth_in_time(float old_value, float new_value) {
    return static_cast<float>(kTimeOld * static_cast<double>(old_value) + kTimeNew * static_cast<double>(new_value));
}

// The fast paths' smoothing in time (0.9 and 0.1 rounded to float, the
// product with the new value added by the multiply-accumulate).
[[gnu::always_inline]] inline F4 smooth_in_time_fast(F4 old_value, F4 new_value, F4 keep, F4 take) {
    return f4_mul_add_fast(keep * old_value, take, new_value);
}
F4 time_keep() { return f4_splat(static_cast<float>(kTimeOld)); }
F4 time_take() { return f4_splat(static_cast<float>(kTimeNew)); }

// S~ of four bins from their quotient S~_f and the last S~, smoothed in
// time, and its two minima, the rows moved on.
[[gnu::always_inline]] inline void cond_smooth_and_minima(F4 cond, F4 last, F4 keep, F4 take, float*& smoothed,
                                                          float*& minimum, float*& window) {
    // The last value comes in as a parameter because the store below overwrites the row it was
    // loaded from. Both minima then take the freshly smoothed value, not the raw quotient.
    const F4 s = smooth_in_time_fast(last, cond, keep, take);
    put4(smoothed, s);
    // These updates can only lower a minimum. The window switch is what forms a new one from the
    // stored rows.
    f4_store(minimum, f4_min_fast(f4_load(minimum), s));
    minimum = walk(minimum, 4);
    f4_store(window, f4_min_fast(f4_load(window), s));
    window = walk(window, 4);
}

// The noise average of four bins from their presence, and its constants.
struct NoiseAverageLanes {
    // The scale is not used by noise_average itself; its caller multiplies the returned average by
    // it, so that the stored average stays unscaled.
    F4 old_weight, presence_weight, scale, one;
};
NoiseAverageLanes noise_average_lanes(float noise_scale) {
    return {f4_splat(static_cast<float>(kNoiseOld)), f4_splat(static_cast<float>(kNoisePresence)), f4_splat(noise_scale),
            f4_splat(1.0f)};
}
[[gnu::always_inline]] inline F4 noise_average(F4 presence, F4 avg, F4 power, const NoiseAverageLanes& c) {
    // Presence moves the weight of the old average from 0.85 at 0 up to 1 at 1. At 1 the new power
    // gets no weight and the average stands still.
    const F4 alpha = f4_mul_add_fast(c.old_weight, c.presence_weight, presence);
    return f4_mul_add_fast(avg * alpha, c.one - alpha, power);
}

// noise_presence_fast's groups; with kAverage each group's noise average
// (noise_average's, to the bit) follows from its presence in the same pass,
// the power loaded once, and the presence is not stored.
template <bool kAverage>
void presence_groups(const NsRows& r) {
    const F4 one = f4_opaque(f4_splat(1.0f)), three = f4_opaque(f4_splat(kPresencePowerRatio));
    const F4 zero = f4_opaque(f4_splat(0.0f));
    // The floor keeps the reciprocal below finite when the minimum is zero.
    const F4 floor = f4_opaque(f4_splat(static_cast<float>(kMinimumFloor)));
    // The bias and the ramp's 1/2, multipliers, as lanes of one vector;
    // with kAverage the noise average's weight of the presence and the
    // noise scale are its lanes 2 and 3.
    const F4 multipliers = f4_opaque(
        f4_set(static_cast<float>(kMinimumBias), 0.5f, static_cast<float>(kNoisePresence), r.noise_scale));
    const F4 smooth_ratio = f4_opaque(f4_splat(static_cast<float>(kPresenceSmoothRatio)));
    const ExpNegativeLanes e_lanes = exp_negative_lanes();
    // This is read only in the kAverage form.
    const F4 old_weight = f4_opaque(f4_splat(static_cast<float>(kNoiseOld)));
    const float* stored_min = r.min_power;
    const float* smoothed = r.smoothed_power;
    const float* power_row = r.power;
    float* presence_row = r.noise_presence;
    float* avg_row = r.avg_noise_power;
    float* noise_row = r.noise_power;
    for (int k = 0; k < kGroupedBins; k += 4) {
        const F4 minimum = f4_max_fast(next4(stored_min), floor);
        // One reciprocal of 1.66 times the minimum serves both ratios. A minimum of 2 gives 1 /
        // 3.32, so a power of 8.3 has a gamma_min of 2.5.
        const F4 inverse = f4_reciprocal(f4_mul_by_lane<0>(minimum, multipliers));
        const F4 power = next4(power_row);
        const F4 gamma_min = power * inverse;
        const F4 zeta_min = next4(smoothed) * inverse;
        const LaneMask speech = f4_at_or_above(gamma_min, three) | f4_at_or_above(zeta_min, smooth_ratio);
        // The ramp covers the lanes with gamma_min between 1 and 3 whose smoothed ratio has not
        // already decided for speech. Lanes in neither mask keep a presence of 0.
        const LaneMask ramp = f4_above(gamma_min, one) & ~speech;
        F4 presence = f4_select(speech, one, zero);
        // The exponential and the second reciprocal are skipped when no lane of the group is on
        // the ramp. Otherwise they run for all four lanes, and the select below keeps only the
        // ramp's results.
        if (!f4_no_lane(ramp)) {
            const F4 q = f4_mul_by_lane<1>(three - gamma_min, multipliers);
            const F4 present = one - q;
            // v from gamma and xi as the SNR stage's lanes take it.
            const F4 xi = f4_load(r.prio_snr + k);
            const F4 v = f4_load(r.post_snr + k) * snr_ratio(xi);
            const F4 e = f4_exp_negative_fast(v, e_lanes);
            // This is the plain form's 1 / (1 + (1 + xi) * q / (1 - q) * exp(-v)) with both sides
            // multiplied by 1 - q, which saves a division. With gamma_min 2, xi 1 and v 0, q and
            // present are 0.5 and p = 0.5 / (0.5 + 2 * 0.5) = 1/3.
            const F4 p = present * f4_reciprocal(f4_mul_add_fast(present, (xi + one) * q, e));
            presence = f4_select(ramp, p, presence);
        }
        // With kAverage the noise_presence row keeps its earlier contents, so nothing that runs
        // afterwards may take it for this pass's presence.
        if constexpr (!kAverage) {
            put4(presence_row, presence);
        } else {
            // noise_average's steps, the weight and the scale by lane.
            const F4 alpha = f4_mul_add_by_lane_fast<2>(old_weight, presence, multipliers);
            // The old average is read from the same place that is written next, and avg_row moves
            // on only with that store.
            const F4 avg = f4_mul_add_fast(f4_load(avg_row) * alpha, one - alpha, power);
            put4(avg_row, avg);
            put4(noise_row, f4_mul_by_lane<3>(avg, multipliers));
        }
    }
}

// Whether all of x[0..count) are 1 (their bits and-ed and or-ed equal 1's)
// and whether all are +0 (their bits or-ed are 0).
struct AllOf {
    bool ones, zeros;
};
// The and and the or of a set of words agree only if all the words are equal, so comparing both
// with the bits of 1 proves every input is 1. Inputs 1 and 0 give an and of 0 and an or of
// 0x3F800000, so neither flag is set. A -0 has its sign bit set and does not count as zero.
AllOf all_of_plain(const float* x, int count) {
    uint32_t all = ~0u, any = 0;
    for (int i = 0; i < count; ++i) {
        uint32_t bits;
        std::memcpy(&bits, x + i, sizeof bits);
        all &= bits;
        any |= bits;
    }
    return {all == 0x3F800000u && any == 0x3F800000u, any == 0};
}
AllOf all_of_lanes(const float* x, int count) {
    const I4 one_bits = i4_splat(0x3F800000);
    I4 all = i4_splat(-1), any = i4_splat(0);
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const I4 bits = f4_bits(f4_load(x + i));
        all = all & bits;
        any = any | bits;
    }
    // Repeating one input in all four lanes changes neither the and nor the or, so the tail needs
    // no load past the end of the row.
    for (; i < count; ++i) {  // the last inputs as a group of copies
        const I4 bits = f4_bits(f4_splat(x[i]));
        all = all & bits;
        any = any | bits;
    }
    // Each xor is zero only where the gathered bits match those of 1, so or-ing the two tests both
    // conditions at once.
    return {i4_all_zero((all ^ one_bits) | (any ^ one_bits)), i4_all_zero(any)};
}

// The inputs of block b of the 21-tap smoothing: x[32 b - 10] to
// x[32 b + 41], +0 beyond both ends of the bins.
constexpr int kSmoothingTaps = 21;
// Rounded up, so a short last block is counted too. Each block takes one bit of a 32-bit mask in
// uniform_blocks, so there may be at most 32 of them.
constexpr int kBlocks = (kBins + kFixedBlock - 1) / kFixedBlock;
struct BlockSpan {
    int first, count;
    bool beyond;  // some inputs lie beyond the bins: +0
};
// Clips a block's inputs to the bins that exist and records whether anything was cut off. Block 0
// wants inputs -10 to 41 and gets first 0, count 42 and beyond set; block 1 wants 22 to 73 and
// gets all 52.
BlockSpan block_span(int b) {
    constexpr int kHalf = kSmoothingTaps / 2;
    const int lo = kFixedBlock * b - kHalf;
    const int hi = kFixedBlock * b + std::min(kFixedBlock, kBins - kFixedBlock * b) + kHalf;
    const int first = std::max(lo, 0);
    return {first, std::min(hi, kBins) - first, lo < 0 || hi > kBins};
}

template <AllOf (*kAll)(const float*, int)>
UniformBlocks uniform_blocks(const float* mask, const float* masked_power) {
    UniformBlocks u = {0, 0, 0};
    for (int b = 0; b < kBlocks; ++b) {
        const BlockSpan s = block_span(b);
        const AllOf m = kAll(mask + s.first, s.count);
        // Inputs beyond the bins count as +0, so a block at either end can never be all ones,
        // whatever its real inputs hold. The same zeros do no harm to the all-zero test, which
        // therefore ignores the flag.
        u.ones |= static_cast<uint32_t>(m.ones && !s.beyond) << b;
        u.mask_zeros |= static_cast<uint32_t>(m.zeros) << b;
        // The power is scanned only once the mask is known to be zero, so the bits of power_zeros
        // are a subset of those of mask_zeros. A clear bit does not prove that the power is
        // nonzero.
        if (m.zeros && kAll(masked_power + s.first, s.count).zeros) u.power_zeros |= 1u << b;
    }
    return u;
}

}  // namespace

// Goes through the lanes' own reciprocal, so a divisor handled singly gives the same result as it
// would in a fast path's lane.
float reciprocal_fast(float x) { return f4_lane(f4_reciprocal(f4_splat(x)), 0); }

// ----- SNRs -----

void snr_plain(const NsRows& r, int first, int end) {
    for (int k = first; k < end; ++k) {
        // Written so that a noise power that is not a number also falls back to the floor.
        const float lambda = r.noise_power[k] > kNoisePowerFloor ? r.noise_power[k] : kNoisePowerFloor;
        const float gamma = r.power[k] / lambda;
        r.post_snr[k] = gamma;
        double a = kEtaWeight * static_cast<double>(r.prio_memory[k]);
        // Only the part of gamma above 1 contributes. With a memory of 2 and a gamma of 3, xi =
        // 0.95 * 2 + 0.05 * 2 = 2, and v = 3 * 2 / 3 = 2.
        if (gamma - 1.0f > 0.0f) a = a + static_cast<double>(gamma - 1.0f) * kInstantWeight;
        const float xi = static_cast<float>(a);
        if (static_cast<double>(xi) > kPrioriFloor) {
            r.prio_snr[k] = xi;
            r.v_term[k] = (gamma * xi) / (xi + 1.0f);
        } else {  // also a xi that is not a number
            r.prio_snr[k] = kPrioriFloorStored;
            r.v_term[k] = (gamma * kPrioriFloorStored) / kPrioriFloorPlusOne;
        }
    }
}

// The null ratio row is never touched, because the store to it is compiled only with kRatio set.
void snr_fast(const NsRows& r) { snr_rows<false>(r, nullptr); }

// Forms the power and both SNRs in one pass but leaves v_term unwritten. presence_groups can
// follow it because it works v out again from gamma and xi, whereas noise_presence_plain reads
// v_term and needs snr_plain or snr_fast to have filled it for its bins.
void power_and_snr_fast(const NsRows& r) {
    // The real and imaginary parts of four bins parted by one
    // de-interleaving load.
    const float* spectrum = &r.spectrum[0].re;
    const float* noise = r.noise_power;
    const float* memory = r.prio_memory;
    float* power_row = r.power;
    float* gamma_row = r.post_snr;
    float* xi_row = r.prio_snr;
    for (int k = 0; k < kGroupedBins; k += 4) {
        F4 re, im;
        f4_load_deinterleaved(spectrum, re, im);
        // Four bins are eight floats here, so this pointer moves twice as far as those of the
        // other rows.
        spectrum = walk(spectrum, 8);
        const F4 power = f4_mul_add_fast(re * re, im, im);
        put4(power_row, power);
        F4 gamma, xi;
        snr_gamma_xi(power, next4(noise), next4(memory), gamma, xi);
        put4(gamma_row, gamma);
        put4(xi_row, xi);
    }
}

// ----- smoothing in time and minima -----

void time_smoothing_plain(const NsRows& r, int first, int end) {
    for (int k = first; k < end; ++k) r.smoothed_power[k] = smooth_in_time(r.smoothed_power[k], r.freq_smoothed_power[k]);
}

// Has to follow the time smoothing, whose result it reads. If a smoothed value is not a number,
// std::min returns its first argument and both minima stay as they were.
void minima_plain(const NsRows& r, int first, int end) {
    for (int k = first; k < end; ++k) {
        r.min_power[k] = std::min(r.min_power[k], r.smoothed_power[k]);
        r.window_min_power[k] = std::min(r.window_min_power[k], r.smoothed_power[k]);
    }
}

void time_smoothing_fast(const NsRows& r) {
    const F4 keep = time_keep(), take = time_take();
    const float* fresh = r.freq_smoothed_power;
    float* smoothed = r.smoothed_power;
    for (int k = 0; k < kGroupedBins; k += 4) {
        f4_store(smoothed, smooth_in_time_fast(f4_load(smoothed), next4(fresh), keep, take));
        smoothed = walk(smoothed, 4);
    }
}

void minima_fast(const NsRows& r) {
    const float* smoothed = r.smoothed_power;
    float* minimum = r.min_power;
    float* window = r.window_min_power;
    for (int k = 0; k < kGroupedBins; k += 4) {
        const F4 s = next4(smoothed);
        f4_store(minimum, f4_min_fast(f4_load(minimum), s));
        minimum = walk(minimum, 4);
        f4_store(window, f4_min_fast(f4_load(window), s));
        window = walk(window, 4);
    }
}

// Gives in one pass what time_smoothing_fast followed by minima_fast would. The freshly smoothed
// lanes go straight into the minima without being loaded again.
void time_smoothing_and_minima_fast(const NsRows& r) {
    const F4 keep = time_keep(), take = time_take();
    const float* fresh = r.freq_smoothed_power;
    float* smoothed = r.smoothed_power;
    float* minimum = r.min_power;
    float* window = r.window_min_power;
    for (int k = 0; k < kGroupedBins; k += 4) cond_smooth_and_minima(next4(fresh), f4_load(smoothed), keep, take,
                                                                     smoothed, minimum, window);
}

// ----- the noise-like mask and the conditional minima -----

void noise_like_plain(const NsRows& r, int first, int end) {
    for (int k = first; k < end; ++k) {
        const double minimum = static_cast<double>(r.min_power[k]);
        // Both comparisons are strict, so a bin whose minimum is 0 is not marked noise-like even
        // when its power is 0 as well. With a minimum of 1 the power must be below 7.636 and the
        // smoothed power below about 2.772.
        const bool noise_like = static_cast<double>(r.power[k]) < kMaskPowerFactor * minimum &&
                                static_cast<double>(r.smoothed_power[k]) < kMaskSmoothFactor * minimum;
        r.absence_mask[k] = noise_like ? 1.0f : 0.0f;
    }
}

void noise_like_fast(const NsRows& r, float* masked_power) {
    const F4 power_factor = f4_splat(static_cast<float>(kMaskPowerFactor));
    const F4 smooth_factor = f4_splat(static_cast<float>(kMaskSmoothFactor));
    const F4 one = f4_splat(1.0f), zero = f4_splat(0.0f);
    const float* min_row = r.min_power;
    const float* power_row = r.power;
    const float* smoothed = r.smoothed_power;
    float* mask_row = r.absence_mask;
    for (int k = 0; k < kGroupedBins; k += 4) {
        const F4 minimum = next4(min_row);
        const F4 power = next4(power_row);
        const LaneMask noise_like = f4_below_nonnegative(power, power_factor * minimum) &
                                    f4_below_nonnegative(next4(smoothed), smooth_factor * minimum);
        const F4 mask = f4_select(noise_like, one, zero);
        put4(mask_row, mask);
        // The mask is 0 or 1, so the product is either the power itself or, for a finite power,
        // +0. The all-zero test in uniform_blocks compares bits and depends on that exact +0.
        put4(masked_power, mask * power);
    }
}

UniformBlocks uniform_blocks_plain(const float* mask, const float* masked_power) {
    return uniform_blocks<all_of_plain>(mask, masked_power);
}
UniformBlocks uniform_blocks_lanes(const float* mask, const float* masked_power) {
    return uniform_blocks<all_of_lanes>(mask, masked_power);
}

void cond_track_plain(const NsRows& r, int first, int end) {
    for (int k = first; k < end; ++k) {
        // With no noise-like weight around the bin there is nothing to divide by. The last
        // smoothed value then stands in for the quotient, so the smoothing below holds it steady
        // apart from rounding.
        const float cond = r.absence_mask_smoothed[k] > 0.0f ? r.masked_power_smoothed[k] / r.absence_mask_smoothed[k]
                                                              : r.cond_smoothed_power[k];
        r.cond_freq_power[k] = cond;
        r.cond_smoothed_power[k] = smooth_in_time(r.cond_smoothed_power[k], cond);
        r.cond_min_power[k] = std::min(r.cond_min_power[k], r.cond_smoothed_power[k]);
        r.cond_window_min_power[k] = std::min(r.cond_window_min_power[k], r.cond_smoothed_power[k]);
    }
}

// Works in whole groups of four, so end - first must be a multiple of 4 or the last group would
// write past end. The kind must hold for the whole range. Unlike the plain form, it does not write
// cond_freq_power.
void cond_track_fast(const NsRows& r, BlockKind kind, float inverse_sum, int first, int end) {
    const F4 keep = time_keep(), take = time_take();
    float* smoothed = r.cond_smoothed_power + first;
    float* minimum = r.cond_min_power + first;
    float* window = r.cond_window_min_power + first;
    if (kind == BlockKind::kOnes) {
        // Where the mask is 1 over all of a block's inputs, the masked power equals the power. The
        // frequency-smoothed power can therefore serve as the numerator, and a single inverse_sum
        // as the reciprocal of the weight for every bin.
        const F4 inverse = f4_splat(inverse_sum);
        const float* fresh = r.freq_smoothed_power + first;
        for (int k = first; k < end; k += 4)
            cond_smooth_and_minima(next4(fresh) * inverse, f4_load(smoothed), keep, take, smoothed, minimum, window);
    } else if (kind == BlockKind::kZeros) {
        for (int k = first; k < end; k += 4) {
            const F4 last = f4_load(smoothed);
            // The smoothing still runs with the last value in both places, as it does for a zero
            // weight in the mixed branch below, so both branches round alike.
            cond_smooth_and_minima(last, last, keep, take, smoothed, minimum, window);
        }
    } else {
        const float* weight = r.absence_mask_smoothed + first;
        const float* masked = r.masked_power_smoothed + first;
        for (int k = first; k < end; k += 4) {
            const F4 w = next4(weight);
            const F4 quotient = next4(masked) * f4_reciprocal(w);
            const F4 last = f4_load(smoothed);
            // The quotient is formed for every lane, even where the weight is 0. The select
            // discards it there, so whatever the reciprocal gave for 0 never reaches the rows.
            cond_smooth_and_minima(f4_select(f4_above(w, 0.0f), quotient, last), last, keep, take, smoothed, minimum,
                                   window);
        }
    }
}

// ----- presence and the noise average -----

void noise_presence_plain(const NsRows& r, int first, int end) {
    for (int k = first; k < end; ++k) {
        r.noise_presence[k] = 0.0f;
        double minimum = static_cast<double>(r.min_power[k]);
        // The negated test also sends a minimum that is not a number to the floor.
        if (!(minimum > kMinimumFloor)) minimum = kMinimumFloor;
        const float gamma_min = static_cast<float>(static_cast<double>(r.power[k]) / kMinimumBias / minimum);
        const float zeta_min = static_cast<float>(static_cast<double>(r.smoothed_power[k]) / kMinimumBias / minimum);
        if (gamma_min >= kPresencePowerRatio || static_cast<double>(zeta_min) >= kPresenceSmoothRatio) {
            r.noise_presence[k] = 1.0f;
        } else if (gamma_min > 1.0f) {
            const float q = (kPresencePowerRatio - gamma_min) * 0.5f;
            // This branch has gamma_min above 1 and below 3, so q lies strictly between 0 and 1
            // and the divisor cannot be zero.
            const float ratio = q / (1.0f - q);
            const float w = (r.prio_snr[k] + 1.0f) * ratio;
            // A larger v shrinks the exponential and pushes the presence towards 1. With xi 1, v 0
            // and gamma_min 2, the ratio is 1, w is 2 and the presence is 1/3.
            r.noise_presence[k] =
                static_cast<float>(1.0 / (1.0 + static_cast<double>(w) * std::exp(static_cast<double>(-r.v_term[k]))));
        }
    }
}

void noise_presence_fast(const NsRows& r) { presence_groups<false>(r); }

void noise_average_plain(const NsRows& r, int first, int end) {
    for (int k = first; k < end; ++k) {
        // A presence of 0.5 gives alpha = 0.85 + 0.15 * 0.5 = 0.925. An average of 2 and a power
        // of 4 then yield 1.85 + 0.3 = 2.15.
        const float alpha = static_cast<float>(kNoiseOld + kNoisePresence * static_cast<double>(r.noise_presence[k]));
        r.avg_noise_power[k] = r.avg_noise_power[k] * alpha + (1.0f - alpha) * r.power[k];
        // The scale goes only into noise_power. Scaling the average in place would apply the
        // factor again at each update.
        r.noise_power[k] = r.noise_scale * r.avg_noise_power[k];
    }
}

// Needs the noise_presence row filled for its range, which presence_and_average_fast does not do.
void noise_average_fast(const NsRows& r, int first, int end) {
    const NoiseAverageLanes c = noise_average_lanes(r.noise_scale);
    int k = first;
    for (; k + 4 <= end; k += 4) {
        const F4 avg = noise_average(f4_load(r.noise_presence + k), f4_load(r.avg_noise_power + k), f4_load(r.power + k), c);
        f4_store(r.avg_noise_power + k, avg);
        f4_store(r.noise_power + k, c.scale * avg);
    }
    for (; k < end; ++k) {  // the same operations, one lane
        const float alpha = static_cast<float>(kNoiseOld) + static_cast<float>(kNoisePresence) * r.noise_presence[k];
        r.avg_noise_power[k] = r.avg_noise_power[k] * alpha + (1.0f - alpha) * r.power[k];
        r.noise_power[k] = r.noise_scale * r.avg_noise_power[k];
    }
}

void presence_and_average_fast(const NsRows& r) { presence_groups<true>(r); }

// ----- the minimum windows -----

void switch_window_plain(float (*store)[kBins], float* window, const float* restart, bool capped, float ceiling,
                         float* out) {
    // The rows overlap in this shift, hence memmove. The oldest row drops out, the finished window
    // becomes the newest, and the minimum is taken over the rows as they then stand. Three rows
    // holding 5, 3, 7 in a bin and a window of 4 become 3, 7, 4 with an output of 3, or 2 under a
    // ceiling of 2.
    std::memmove(store[0], store[1], (kMinWindows - 1) * sizeof store[0]);
    std::memcpy(store[kMinWindows - 1], window, sizeof store[0]);
    for (int k = 0; k < kBins; ++k) {
        float m = capped ? ceiling : store[0][k];
        // Without the cap, row 0 has already started the minimum, so the search begins at row 1.
        for (int w = capped ? 0 : 1; w < kMinWindows; ++w) m = std::min(m, store[w][k]);
        out[k] = m;
    }
    // The restart must come after the window has been copied into the store, or its minima would
    // be lost. The size is taken from a row because window is only a pointer.
    std::memcpy(window, restart, sizeof store[0]);
}

void switch_window_lanes(float (*store)[kBins], float* window, const float* restart, bool capped, float ceiling,
                         float* out) {
    // One pass over the bins, four at a time: each row read once.
    constexpr int kLast = kMinWindows - 1;
    const F4 cap = f4_splat(ceiling);
    for (int k = 0; k < kGroupedBins; k += 4) {
        // Down the rows by one pointer, a row's step at a time.
        float* row = store[1] + k;
        F4 v = f4_load(row);
        // The rows lie end to end, so stepping back kBins floats reaches the same bin one row
        // earlier. Each row is loaded before the next step overwrites it, which lets the shift run
        // in place.
        f4_store(row - kBins, v);
        F4 m = capped ? f4_min_fast(cap, v) : v;
#pragma GCC unroll 8
        for (int w = 2; w <= kLast; ++w) {
            row += kBins;
            v = f4_load(row);
            f4_store(row - kBins, v);
            m = f4_min_fast(m, v);
        }
        const F4 newest = f4_load(window + k);
        // After the loop the pointer stands on the last row, whose old contents have already moved
        // down, so the finished window can go there.
        f4_store(row, newest);
        f4_store(out + k, f4_min_fast(m, newest));
        f4_store(window + k, f4_load(restart + k));
    }
    // Only one bin is handled after the groups, so this relies on kBins being one more than a
    // multiple of 4.
    constexpr int k = kBins - 1;
    float m = capped ? std::min(ceiling, store[1][k]) : store[1][k];
    store[0][k] = store[1][k];
    for (int w = 2; w <= kLast; ++w) {
        store[w - 1][k] = store[w][k];
        m = std::min(m, store[w][k]);
    }
    store[kLast][k] = window[k];
    out[k] = std::min(m, window[k]);
    window[k] = restart[k];
}

}  // namespace ovu::kernels
