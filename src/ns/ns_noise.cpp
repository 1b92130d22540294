// Stages 2 to 6: noise spectrum estimation by minima-controlled recursive
// averaging, with a second, mask-conditioned pass.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstring>

#include "ns/ns.h"
#include "ns/ns_math.h"
#include "ns/ns_snr_lanes.h"
#include "common/lane_math.h"
#include "common/lanes.h"

namespace ovu {
namespace {

// The Hann window of length 21 normalised to unit sum, rounded to four
// decimals (the taps sum to slightly less than 1), offsets -10 to +10; the
// 22nd tap of the work area is 0.
constexpr int kTaps = 21;
constexpr int kPad = 21;
constexpr float kBinKernel[kTaps + 1] = {0.0018f, 0.0072f, 0.0157f, 0.0266f, 0.039f, 0.0519f,
                                         0.0643f, 0.0752f, 0.0837f, 0.0891f, 0.0909f, 0.0891f,
                                         0.0837f, 0.0752f, 0.0643f, 0.0519f, 0.039f, 0.0266f,
                                         0.0157f, 0.0072f, 0.0018f, 0.0f};

constexpr double kTimeOld = 0.9;                   // time smoothing of the power
constexpr double kTimeNew = 0.09999999999999998;   // 1 - 0.9 in double precision
constexpr double kMaskPowerFactor = 7.635999999999999;   // 4.6 * 1.66
constexpr double kMaskSmoothFactor = 2.7721999999999998; // 1.67 * 1.66
constexpr double kMinimumBias = 1.66;              // applied to the minimum in the ratios
constexpr double kMinimumFloor = 1e-10;            // smallest minimum used as divisor
constexpr float kPresencePowerRatio = 3.0f;
constexpr double kPresenceSmoothRatio = 1.67;
// The smoothed power's test takes effect over a transition, so that a
// rounding of zeta_min cannot flip a bin's presence between its value and 1
// (the noise average then holds, or moves by 15 % of the power at once):
// the presence rises to 1 as zeta_min goes from (1 - this) times 1.67 to
// 1.67.
constexpr double kPresenceSmoothTaper = 0.05;
constexpr double kPresenceSmoothStart = kPresenceSmoothRatio * (1.0 - kPresenceSmoothTaper);
constexpr double kNoiseOld = 0.85;                 // noise averaging at certain absence
constexpr double kNoisePresence = 0.15000000000000002;  // 1 - 0.85 in double precision
constexpr int32_t kWindowFrames = 15;              // frames per minimum window
constexpr float kCondMinimumCeiling = 32767.0f;

float smooth_in_time(float old_value, float new_value) {
    return static_cast<float>(kTimeOld * static_cast<double>(old_value) +
                              kTimeNew * static_cast<double>(new_value));
}

// Drops the oldest stored window minimum and appends the newest.
void push_window(float (*store)[kBins], const float* newest) {
    std::memmove(store[0], store[1], (kNsMinWindows - 1) * sizeof store[0]);
    std::memcpy(store[kNsMinWindows - 1], newest, sizeof store[0]);
}

// Bin k of the mask I: 1 where the power and its smoothed value both stay
// near the minimum (the bin looks like noise), in double precision.
void mark_noise_like(const NsState* ns, NsScratch* frame, int k) {
        const double minimum = static_cast<double>(ns->min_power[k]);
        const bool noise_like = static_cast<double>(frame->power[k]) < kMaskPowerFactor * minimum &&
                                static_cast<double>(ns->smoothed_power[k]) < kMaskSmoothFactor * minimum;
        frame->absence_mask[k] = noise_like ? 1.0f : 0.0f;
}

// The noise-like mask of ns_track_cond_minima for bins 0..255, four at a
// time in single precision, and the power where it is 1 (the product by
// the mask): the fast path.
void noise_like_lanes(const NsState* ns, NsScratch* frame, float* masked_power) {
#if defined(OVU_LANES_NEON) && defined(__arm__) && !defined(__aarch64__)
    // On 32-bit NEON the same operations by hand, each row through a
    // pointer that moves on with its load or store (GCC forms three of the
    // addresses anew for every group).
    const float* minimum = ns->min_power;
    const float* smoothed = ns->smoothed_power;
    const float* power = frame->power;
    float* mask = frame->absence_mask;
    int groups = kBins / 4;
    asm volatile(
        "vdup.32 q12, %[pf]\n\t"
        "vdup.32 q13, %[sf]\n\t"
        "vmov.f32 q14, #1.0\n\t"
        "1:\n\t"
        "vld1.32 {d16-d17}, [%[min]]!\n\t"
        "vld1.32 {d18-d19}, [%[pow]]!\n\t"
        "vld1.32 {d20-d21}, [%[sm]]!\n\t"
        "vmul.f32 q11, q12, q8\n\t"
        "vmul.f32 q8, q13, q8\n\t"
        "vcgt.s32 q11, q11, q9\n\t"
        "vcgt.s32 q8, q8, q10\n\t"
        "vand q8, q11, q8\n\t"
        "vand q8, q8, q14\n\t"
        "vst1.32 {d16-d17}, [%[mask]]!\n\t"
        "vmul.f32 q8, q8, q9\n\t"
        "vst1.32 {d16-d17}, [%[out]]!\n\t"
        "subs %[n], %[n], #1\n\t"
        "bne 1b\n\t"
        : [min] "+r"(minimum), [sm] "+r"(smoothed), [pow] "+r"(power), [mask] "+r"(mask), [out] "+r"(masked_power),
          [n] "+r"(groups)
        : [pf] "r"(static_cast<float>(kMaskPowerFactor)), [sf] "r"(static_cast<float>(kMaskSmoothFactor))
        : "cc", "memory", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "d28",
          "d29");
#else
    for (int k = 0; k + 4 <= kBins; k += 4) {
        const F4 minimum = f4_load(ns->min_power + k);
        const F4 power = f4_load(frame->power + k);
        const LaneMask noise_like =
            f4_below_nonnegative(power, f4_splat(static_cast<float>(kMaskPowerFactor)) * minimum) &
            f4_below_nonnegative(f4_load(ns->smoothed_power + k), f4_splat(static_cast<float>(kMaskSmoothFactor)) * minimum);
        const F4 mask = f4_select(noise_like, f4_splat(1.0f), f4_splat(0.0f));
        f4_store(frame->absence_mask + k, mask);
        f4_store(masked_power + k, mask * power);
    }
#endif
}

// ns_noise_presence for bins 0..255, four at a time in single precision:
// one reciprocal of the biased minimum for both ratios, the lean
// exponential, and 1 / (1 + (xi + 1) q / (1 - q) e^-v) as
// (1 - q) / ((1 - q) + (xi + 1) q e^-v), one reciprocal. The fast path.
// The constants, the exponential's among them, are made once before the
// loop and held there (built inside the ramp's branch, GCC rebuilt them
// from the literal pool for every group that takes it).
// The noise average of update_noise_fast, and its constants.
struct NoiseAverageLanes {
    F4 old_weight, presence_weight, scale;
};
NoiseAverageLanes noise_average_lanes(const NsState* ns) {
    return {f4_splat(static_cast<float>(kNoiseOld)), f4_splat(static_cast<float>(kNoisePresence)), f4_splat(ns->noise_scale)};
}
[[gnu::always_inline]] inline F4 noise_average(F4 presence, F4 avg, F4 power, const NoiseAverageLanes& c, F4 one) {
    const F4 alpha = f4_mul_add(c.old_weight, c.presence_weight, presence);
    return f4_mul_add(avg * alpha, one - alpha, power);
}

// With kUpdate, each group's noise average (noise_average's, to the bit)
// follows from its presence in the same pass, the power loaded once.
template <bool kUpdate>
void noise_presence_lanes(NsState* ns, NsScratch* frame) {
    const F4 one = f4_opaque(f4_splat(1.0f)), three = f4_opaque(f4_splat(kPresencePowerRatio));
    const F4 zero = f4_opaque(f4_splat(0.0f));
    const F4 floor = f4_opaque(f4_splat(static_cast<float>(kMinimumFloor)));
    // The bias and the ramp's 1/2, multipliers, as lanes of one vector.
    // With kUpdate, the noise average's weight of the presence and the noise
    // scale are its lanes 2 and 3 (fewer held vectors, no spills).
    const F4 multipliers = f4_opaque(f4_set(static_cast<float>(kMinimumBias), 0.5f,
                                            static_cast<float>(kNoisePresence), ns->noise_scale));
    const F4 smooth_ratio = f4_opaque(f4_splat(static_cast<float>(kPresenceSmoothRatio)));
    const F4 smooth_start = f4_opaque(f4_splat(static_cast<float>(kPresenceSmoothStart)));
    const F4 smooth_scale =
        f4_opaque(f4_splat(static_cast<float>(1.0 / (kPresenceSmoothRatio - kPresenceSmoothStart))));
    const ExpNegativeLanes e_lanes = exp_negative_lanes();
    const F4 old_weight = f4_opaque(f4_splat(static_cast<float>(kNoiseOld)));
    for (int k = 0; k + 4 <= kBins; k += 4) {
        const F4 stored = f4_load(ns->min_power + k);
        const F4 minimum = f4_max_fast(stored, floor);
        const F4 inverse = f4_reciprocal(f4_mul_by_lane<0>(minimum, multipliers));
        const F4 power = f4_load(frame->power + k);
        const F4 gamma_min = power * inverse;
        const F4 zeta_min = f4_load(ns->smoothed_power + k) * inverse;
        const LaneMask speech = f4_at_or_above(gamma_min, three) | f4_at_or_above(zeta_min, smooth_ratio);
        const LaneMask ramp = f4_above(gamma_min, one) & ~speech;
        const LaneMask toward_one = f4_above(zeta_min, smooth_start) & ~speech;
        F4 presence = f4_select(speech, one, zero);
        if (!f4_no_lane(ramp)) {
            const F4 q = f4_mul_by_lane<1>(three - gamma_min, multipliers);
            const F4 present = one - q;
            // v from gamma and xi as the SNR stage's lanes take it.
            const F4 xi = f4_load(frame->prio_snr + k);
            const F4 v = f4_load(frame->post_snr + k) * ns_snr::snr_ratio(xi);
            const F4 e = f4_exp_negative_fast(v, e_lanes);
            const F4 p = present * f4_reciprocal(f4_mul_add(present, (xi + one) * q, e));
            presence = f4_select(ramp, p, presence);
        }
        if (!f4_no_lane(toward_one)) {
            const F4 w = (zeta_min - smooth_start) * smooth_scale;
            presence = f4_select(toward_one, f4_mul_add(presence, w, one - presence), presence);
        }
        // With kUpdate nothing reads the row after the update: not stored.
        if constexpr (!kUpdate) f4_store(frame->noise_presence + k, presence);
        if constexpr (kUpdate) {
            // noise_average's steps, the weight and the scale by lane.
            const F4 alpha = f4_mul_add_by_lane<2>(old_weight, presence, multipliers);
            const F4 avg = f4_mul_add(f4_load(ns->avg_noise_power + k) * alpha, one - alpha, power);
            f4_store(ns->avg_noise_power + k, avg);
            f4_store(ns->noise_power + k, f4_mul_by_lane<3>(avg, multipliers));
        }
    }
}


// The fast paths' time smoothing, four bins at a time in single precision
// (0.9 and 0.1 rounded to float, the product with the new value added by
// the multiply-accumulate).
F4 smooth_in_time_fast(F4 old_value, F4 new_value) {
    return f4_mul_add(f4_splat(static_cast<float>(kTimeOld)) * old_value, f4_splat(static_cast<float>(kTimeNew)), new_value);
}

// rows[k] = min(rows[k], x[k]) for each of the two rows, four bins at a
// time by vmin (std::min where the lanes are not NEON).
void lower_to(float* a, float* b, const float* x) {
    for (int k = 0; k + 4 <= kBins; k += 4) {
        const F4 v = f4_load(x + k);
        f4_store(a + k, f4_min_fast(f4_load(a + k), v));
        f4_store(b + k, f4_min_fast(f4_load(b + k), v));
    }
    constexpr int k = kBins - 1;
    a[k] = std::min(a[k], x[k]);
    b[k] = std::min(b[k], x[k]);
}

// The fast path's window switch for one store in one pass over the bins,
// four at a time: the stored window minima moved one row towards the
// oldest (the oldest dropped) and window_min appended as the newest, as
// push_window does; the smallest of the stored minima (and of ceiling, if
// kCapped) into out, by vmin in the order the plain loop takes them; and
// window_min restarted from restart. Each row is read once.
template <bool kCapped>
void switch_window_fast(float (*store)[kBins], float* window_min, const float* restart, float ceiling, float* out) {
    constexpr int kLast = kNsMinWindows - 1;
    const F4 cap = f4_splat(ceiling);
    for (int k = 0; k + 4 <= kBins; k += 4) {
        // Down the rows by one pointer, a row's step at a time.
        float* row = store[1] + k;
        F4 v = f4_load(row);
        f4_store(row - kBins, v);
        F4 m = kCapped ? f4_min_fast(cap, v) : v;
#pragma GCC unroll 8
        for (int w = 2; w <= kLast; ++w) {
            row += kBins;
            v = f4_load(row);
            f4_store(row - kBins, v);
            m = f4_min_fast(m, v);
        }
        const F4 newest = f4_load(window_min + k);
        f4_store(row, newest);
        f4_store(out + k, f4_min_fast(m, newest));
        f4_store(window_min + k, f4_load(restart + k));
    }
    constexpr int k = kBins - 1;
    float m = kCapped ? std::min(ceiling, store[1][k]) : store[1][k];
    store[0][k] = store[1][k];
    for (int w = 2; w <= kLast; ++w) {
        store[w - 1][k] = store[w][k];
        m = std::min(m, store[w][k]);
    }
    store[kLast][k] = window_min[k];
    out[k] = std::min(m, window_min[k]);
    window_min[k] = restart[k];
}

// ns_update_noise after its four-bin groups' averages: bin 256's, the
// window switch and bin 256's noise power.
void finish_noise_update_fast(NsState* ns, const NsScratch* frame) {
    {
        constexpr int k = kBins - 1;
        ns->avg_noise_power[k] = f4_lane(noise_average(f4_splat(frame->noise_presence[k]), f4_splat(ns->avg_noise_power[k]),
                                                       f4_splat(frame->power[k]), noise_average_lanes(ns), f4_splat(1.0f)),
                                         0);
    }
    if (ns->window_counter == kWindowFrames - 1) {
        ns->window_counter = 0;
        switch_window_fast<false>(ns->min_store, ns->window_min_power, ns->smoothed_power, 0.0f, ns->min_power);
        switch_window_fast<true>(ns->cond_min_store, ns->cond_window_min_power, ns->cond_smoothed_power,
                                 kCondMinimumCeiling, ns->cond_min_power);
    } else {
        ++ns->window_counter;
    }
    ns->noise_power[kBins - 1] = ns->noise_scale * ns->avg_noise_power[kBins - 1];
}

// ns_update_noise in single precision four bins at a time, the window
// minima by vmin: the fast path.
void update_noise_fast(NsState* ns, const NsScratch* frame) {
    const NoiseAverageLanes average = noise_average_lanes(ns);
    const F4 one = f4_splat(1.0f);
    // The noise power with the average: the window switch after it does
    // not touch the average.
    for (int k = 0; k + 4 <= kBins; k += 4) {
        const F4 avg = noise_average(f4_load(frame->noise_presence + k), f4_load(ns->avg_noise_power + k),
                                     f4_load(frame->power + k), average, one);
        f4_store(ns->avg_noise_power + k, avg);
        f4_store(ns->noise_power + k, average.scale * avg);
    }
    finish_noise_update_fast(ns, frame);
}

// Whether the inputs block b of the 21-tap smoother takes from the bins x
// (x[32 b - 10] to x[32 b + 41], +0 beyond both ends) are all 1 or all +0,
// from their bits and-ed and or-ed four at a time.
struct BlockInputs {
    bool ones, zeros;
};
BlockInputs block_inputs(const float* x, int b) {
    constexpr int kHalf = kTaps / 2;
    const int lo = kFixedBlock * b - kHalf;
    const int hi = kFixedBlock * b + std::min(kFixedBlock, kBins - kFixedBlock * b) + kHalf;
    const int first = std::max(lo, 0), count = std::min(hi, kBins) - first;
    const float* const in = x + first;
    const I4 one_bits = i4_splat(0x3F800000);
    I4 all = i4_splat(-1), any = i4_splat(0);
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const I4 bits = f4_bits(f4_load(in + i));
        all = all & bits;
        any = any | bits;
    }
    for (; i < count; ++i) {  // the last inputs as a group of copies
        const I4 bits = f4_bits(f4_splat(in[i]));
        all = all & bits;
        any = any | bits;
    }
    const bool zeros_beyond = lo < 0 || hi > kBins;
    return {!zeros_beyond && i4_all_zero((all ^ one_bits) | (any ^ one_bits)), i4_all_zero(any)};
}

constexpr int kBlocks = (kBins + kFixedBlock - 1) / kFixedBlock;
struct UniformBlocks {
    uint32_t ones, mask_zeros, power_zeros;  // bit b for block b
};

// block_inputs' ones and zeros of the mask for blocks 1 to kBlocks - 3,
// whose inputs all lie in the bins, from groups of four that the blocks
// share: block b's 52 inputs from x[32 b - 10] are the 32 from there (its
// stretch) and the first 20 of block b + 1's stretch, and-ed and or-ed a
// stretch at a time, the first 20 on the way. Each input is read once
// instead of about 1.6 times.
void mask_blocks_within(const float* x, UniformBlocks* uniform) {
    constexpr int kHalf = kTaps / 2, kFirst = 1, kEnd = kBlocks - 2;
    static_assert(kFixedBlock == 32 && kFixedBlock * (kEnd + 1) - kHalf <= kBins, "the stretches lie in the bins");
    I4 all[kEnd + 1], any[kEnd + 1], head_all[kEnd + 1], head_any[kEnd + 1];
    for (int c = kFirst; c <= kEnd; ++c) {
        const float* const in = x + kFixedBlock * c - kHalf;
        I4 a = i4_splat(-1), o = i4_splat(0);
        for (int i = 0; i < 20; i += 4) {
            const I4 bits = f4_bits(f4_load(in + i));
            a = a & bits;
            o = o | bits;
        }
        head_all[c] = a;
        head_any[c] = o;
        for (int i = 20; i < kFixedBlock; i += 4) {
            const I4 bits = f4_bits(f4_load(in + i));
            a = a & bits;
            o = o | bits;
        }
        all[c] = a;
        any[c] = o;
    }
    const I4 one_bits = i4_splat(0x3F800000);
    for (int b = kFirst; b < kEnd; ++b) {
        const I4 a = all[b] & head_all[b + 1], o = any[b] | head_any[b + 1];
        uniform->ones |= static_cast<uint32_t>(i4_all_zero((a ^ one_bits) | (o ^ one_bits))) << b;
        uniform->mask_zeros |= static_cast<uint32_t>(i4_all_zero(o)) << b;
    }
}

// ns_smooth_bins of the noise-like mask and of the masked power, by blocks
// of kFixedBlock outputs: where the mask is 1 over all the inputs of a
// block, the smoothed mask is the sum of the taps (each product by 1
// exact, added in the same order) and the masked power is the power, so
// its smoothing is the power's, S_f, which ns_smooth_power took from the
// same power before (the stages' order); where the inputs are
// all +0 the sums are +0. Only the other blocks are convolved here; the
// uniform ones are returned, for the caller to write. In noise most
// blocks are one or the other.
UniformBlocks smooth_mask_and_masked_power(NsScratch* frame, const float* masked_power) {
    static_assert(kFixedBlock * 8 < kBins && kFixedBlock * 9 >= kBins, "nine blocks, the last a partial one");
    UniformBlocks uniform = {0, 0, 0};
    for (int b : {0, kBlocks - 2, kBlocks - 1}) {
        const BlockInputs inputs = block_inputs(frame->absence_mask, b);
        uniform.ones |= static_cast<uint32_t>(inputs.ones) << b;
        uniform.mask_zeros |= static_cast<uint32_t>(inputs.zeros) << b;
    }
    mask_blocks_within(frame->absence_mask, &uniform);
    smooth_bins_fixed_blocks(frame->absence_mask, kBinKernel, kTaps, frame->smooth_in, frame->absence_mask_smoothed,
                             ~(uniform.ones | uniform.mask_zeros));
    for (int b = 0; b < kBlocks; ++b) {
        if ((uniform.mask_zeros >> b & 1u) && block_inputs(masked_power, b).zeros) uniform.power_zeros |= 1u << b;
    }
    smooth_bins_fixed_blocks(masked_power, kBinKernel, kTaps, frame->smooth_in, frame->masked_power_smoothed,
                             ~(uniform.ones | uniform.power_zeros));
    return uniform;
}

#if defined(OVU_LANES_NEON) && defined(__arm__) && !defined(__aarch64__)
// The conditional minima's last pass over bins first..end - 1 (groups of
// four within one block) on 32-bit NEON, the same operations as the
// portable loops: the quotient S~_f from the block's kind (kOnes: S_f times
// the reciprocal of the taps' sum; kZeros: the last smoothed value; kMixed:
// M_f / I_f through the reciprocal where I_f > 0, else the last value),
// then the smoothing in time and the minima by vmin, each row through a
// pointer that moves on with its load or store.
enum class BlockKind { kOnes, kZeros, kMixed };
template <BlockKind kKind>
void cond_smooth_and_track_neon(NsState* ns, const float* weight, const float* source, float inverse_sum, int first,
                                int end) {
    static_assert(offsetof(NsState, cond_min_power) == offsetof(NsState, cond_smoothed_power) + sizeof(BinArray) &&
                  offsetof(NsState, cond_window_min_power) == offsetof(NsState, cond_min_power) + sizeof(BinArray));
    float* smoothed = ns->cond_smoothed_power + first;
    float* minimum = ns->cond_min_power + first;
    float* window = ns->cond_window_min_power + first;
    const float* w = weight + first;
    const float* x = source + first;
    int groups = (end - first) / 4;
    if (groups == 0) return;  // the last block, bin 256 alone
#define OVU_COND_TRACK_TAIL                   \
    "vmul.f32 q13, q10, q8\n\t"               \
    "vmla.f32 q13, q11, q9\n\t"               \
    "vst1.32 {d26-d27}, [%[s]]!\n\t"          \
    "vld1.32 {d18-d19}, [%[m]]\n\t"           \
    "vmin.f32 q9, q9, q13\n\t"                \
    "vst1.32 {d18-d19}, [%[m]]!\n\t"          \
    "vld1.32 {d18-d19}, [%[wm]]\n\t"          \
    "vmin.f32 q9, q9, q13\n\t"                \
    "vst1.32 {d18-d19}, [%[wm]]!\n\t"         \
    "subs %[n], %[n], #1\n\t"                 \
    "bne 1b\n\t"
#define OVU_COND_TRACK_OPERANDS                                                                                    \
    : [s] "+r"(smoothed), [m] "+r"(minimum), [wm] "+r"(window), [w] "+r"(w), [x] "+r"(x), [n] "+r"(groups)        \
    : [keep] "r"(static_cast<float>(kTimeOld)), [take] "r"(static_cast<float>(kTimeNew)), [inv] "r"(inverse_sum) \
    : "cc", "memory", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "d28",     \
      "d29", "d30", "d31"
    // q8 the last smoothed value, q9 the quotient; q10, q11 the weights of
    // the old and the new value, q12 the reciprocal of the taps' sum.
    if constexpr (kKind == BlockKind::kOnes) {
        asm volatile(
            "vdup.32 q10, %[keep]\n\t"
            "vdup.32 q11, %[take]\n\t"
            "vdup.32 q12, %[inv]\n\t"
            "1:\n\t"
            "vld1.32 {d18-d19}, [%[x]]!\n\t"
            "vld1.32 {d16-d17}, [%[s]]\n\t"
            "vmul.f32 q9, q9, q12\n\t"
            OVU_COND_TRACK_TAIL
            OVU_COND_TRACK_OPERANDS);
    } else if constexpr (kKind == BlockKind::kZeros) {
        asm volatile(
            "vdup.32 q10, %[keep]\n\t"
            "vdup.32 q11, %[take]\n\t"
            "1:\n\t"
            "vld1.32 {d16-d17}, [%[s]]\n\t"
            "vorr q9, q8, q8\n\t"
            OVU_COND_TRACK_TAIL
            OVU_COND_TRACK_OPERANDS);
    } else {
        asm volatile(
            "vdup.32 q10, %[keep]\n\t"
            "vdup.32 q11, %[take]\n\t"
            "1:\n\t"
            "vld1.32 {d28-d29}, [%[w]]!\n\t"
            "vld1.32 {d30-d31}, [%[x]]!\n\t"
            OVU_NEON_RECIPROCAL("q12", "q14", "q13")
            "vld1.32 {d16-d17}, [%[s]]\n\t"
            "vmul.f32 q9, q15, q12\n\t"
            "vcgt.s32 q14, q14, #0\n\t"
            "vbif q9, q8, q14\n\t"
            OVU_COND_TRACK_TAIL
            OVU_COND_TRACK_OPERANDS);
    }
#undef OVU_COND_TRACK_TAIL
#undef OVU_COND_TRACK_OPERANDS
}
#endif

}  // namespace

void ns_smooth_bins(NsScratch* frame, const float* x, float* y) {
    static_assert((kTaps + 1) / 2 + kBins + kTaps - 2 + 5 < kNsSmoothInput,
                  "the fixed-tap convolution's reads past its inputs stay in the zero padding");
    smooth_through(frame->smooth_in, kNsSmoothInput, kPad, frame->smooth_out, kNsSmoothOutput, x, kBinKernel, kTaps, y);
}

void ns_smooth_power(NsState* ns, NsScratch* frame) {
    if constexpr (!kFastPaths) {
        ns_smooth_power_plain(ns, frame);
        return;
    }
    ns_smooth_bins(frame, frame->power, frame->freq_smoothed_power);
    for (int k = 0; k + 4 <= kBins; k += 4) {
        f4_store(ns->smoothed_power + k,
                 smooth_in_time_fast(f4_load(ns->smoothed_power + k), f4_load(frame->freq_smoothed_power + k)));
    }
    constexpr int k = kBins - 1;
    ns->smoothed_power[k] = smooth_in_time(ns->smoothed_power[k], frame->freq_smoothed_power[k]);
}

void ns_track_minima(NsState* ns, NsScratch* frame) {
    if constexpr (!kFastPaths) {
        ns_track_minima_plain(ns, frame);
        return;
    }
    lower_to(ns->min_power, ns->window_min_power, ns->smoothed_power);
}

void ns_smooth_power_and_track_minima(NsState* ns, NsScratch* frame) {
    if constexpr (!kFastPaths) {
        ns_smooth_power(ns, frame);
        ns_track_minima(ns, frame);
        return;
    }
    ns_smooth_bins(frame, frame->power, frame->freq_smoothed_power);
#if defined(OVU_LANES_NEON) && defined(__arm__) && !defined(__aarch64__)
    // The loop below on 32-bit NEON, the same operations in the same order,
    // each row through a pointer that moves on with its store (GCC forms
    // two of the addresses anew for every group).
    {
        float* smoothed = ns->smoothed_power;
        float* minimum = ns->min_power;
        float* window = ns->window_min_power;
        const float* fresh = frame->freq_smoothed_power;
        int groups = kBins / 4;
        asm volatile(
            "vdup.32 q10, %[keep]\n\t"
            "vdup.32 q11, %[take]\n\t"
            "1:\n\t"
            "vld1.32 {d16-d17}, [%[s]]\n\t"
            "vld1.32 {d18-d19}, [%[f]]!\n\t"
            "vmul.f32 q8, q10, q8\n\t"
            "vmla.f32 q8, q11, q9\n\t"
            "vst1.32 {d16-d17}, [%[s]]!\n\t"
            "vld1.32 {d18-d19}, [%[m]]\n\t"
            "vmin.f32 q9, q9, q8\n\t"
            "vst1.32 {d18-d19}, [%[m]]!\n\t"
            "vld1.32 {d18-d19}, [%[w]]\n\t"
            "vmin.f32 q9, q9, q8\n\t"
            "vst1.32 {d18-d19}, [%[w]]!\n\t"
            "subs %[n], %[n], #1\n\t"
            "bne 1b\n\t"
            : [s] "+r"(smoothed), [m] "+r"(minimum), [w] "+r"(window), [f] "+r"(fresh), [n] "+r"(groups)
            : [keep] "r"(static_cast<float>(kTimeOld)), [take] "r"(static_cast<float>(kTimeNew))
            : "cc", "memory", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23");
    }
#else
    for (int k = 0; k + 4 <= kBins; k += 4) {
        const F4 smoothed = smooth_in_time_fast(f4_load(ns->smoothed_power + k), f4_load(frame->freq_smoothed_power + k));
        f4_store(ns->smoothed_power + k, smoothed);
        f4_store(ns->min_power + k, f4_min_fast(f4_load(ns->min_power + k), smoothed));
        f4_store(ns->window_min_power + k, f4_min_fast(f4_load(ns->window_min_power + k), smoothed));
    }
#endif
    constexpr int k = kBins - 1;
    const float smoothed = smooth_in_time(ns->smoothed_power[k], frame->freq_smoothed_power[k]);
    ns->smoothed_power[k] = smoothed;
    ns->min_power[k] = std::min(ns->min_power[k], smoothed);
    ns->window_min_power[k] = std::min(ns->window_min_power[k], smoothed);
}

void ns_track_cond_minima(NsState* ns, NsScratch* frame) {
    if constexpr (!kFastPaths) {
        ns_track_cond_minima_plain(ns, frame);
        return;
    }
    // Bins that look like noise against the minimum, and their power.
    float masked_power[kBins];
    noise_like_lanes(ns, frame, masked_power);
    mark_noise_like(ns, frame, kBins - 1);
    masked_power[kBins - 1] = frame->absence_mask[kBins - 1] * frame->power[kBins - 1];
    const UniformBlocks uniform = smooth_mask_and_masked_power(frame, masked_power);
    // The sum of the taps as the smoother takes it, from the first.
    float tap_sum = kBinKernel[0];
    for (int t = 1; t < kTaps; ++t) tap_sum = tap_sum + kBinKernel[t];
    // The quotient through the reciprocal (where the smoothed mask is 0 the
    // last smoothed value), the smoothing in single precision, the minima
    // by vmin, in one pass; the smoothed mask is not negative. Where the
    // mask is 1 throughout a block, the quotient is S_f times the
    // reciprocal of the taps' sum, made once; where it is 0, the quotient
    // is not needed. The smoothed rows and the quotient of bins 0..255 are
    // read by nothing after this pass: the uniform blocks' rows are left
    // unwritten and the quotient is kept in registers.
    float* const mask_out = frame->absence_mask_smoothed;
    float* const power_out = frame->masked_power_smoothed;
    const auto smooth_and_track = [&](int k, F4 cond, F4 last) {
        const F4 smoothed = smooth_in_time_fast(last, cond);
        f4_store(ns->cond_smoothed_power + k, smoothed);
        f4_store(ns->cond_min_power + k, f4_min_fast(f4_load(ns->cond_min_power + k), smoothed));
        f4_store(ns->cond_window_min_power + k, f4_min_fast(f4_load(ns->cond_window_min_power + k), smoothed));
    };
    const F4 inverse_sum = f4_reciprocal(f4_splat(tap_sum));
    for (int b = 0; b < kBlocks; ++b) {
        const int first = kFixedBlock * b, end = std::min(first + kFixedBlock, kBins - kBins % 4);
#if defined(OVU_LANES_NEON) && defined(__arm__) && !defined(__aarch64__)
        if (uniform.ones >> b & 1u) {
            cond_smooth_and_track_neon<BlockKind::kOnes>(ns, mask_out, frame->freq_smoothed_power, f4_lane(inverse_sum, 0),
                                                          first, end);
        } else if (uniform.mask_zeros >> b & 1u) {
            cond_smooth_and_track_neon<BlockKind::kZeros>(ns, mask_out, power_out, 0.0f, first, end);
        } else {
            cond_smooth_and_track_neon<BlockKind::kMixed>(ns, mask_out, power_out, 0.0f, first, end);
        }
        continue;
#endif
        if (uniform.ones >> b & 1u) {
            for (int k = first; k < end; k += 4) {
                const F4 power = f4_load(frame->freq_smoothed_power + k);
                smooth_and_track(k, power * inverse_sum, f4_load(ns->cond_smoothed_power + k));
            }
        } else if (uniform.mask_zeros >> b & 1u) {
            for (int k = first; k < end; k += 4) {
                const F4 last = f4_load(ns->cond_smoothed_power + k);
                smooth_and_track(k, last, last);
            }
        } else {
            for (int k = first; k < end; k += 4) {
                const F4 weight = f4_load(mask_out + k);
                const F4 quotient = f4_load(power_out + k) * f4_reciprocal(weight);
                const F4 last = f4_load(ns->cond_smoothed_power + k);
                smooth_and_track(k, f4_select(f4_above(weight, 0.0f), quotient, last), last);
            }
        }
    }
    {
        // Bin 256, block kBlocks - 1's only one.
        constexpr int k = kBins - 1, b = k / kFixedBlock;
        if (uniform.ones >> b & 1u) {
            mask_out[k] = tap_sum;
            power_out[k] = frame->freq_smoothed_power[k];
        }
        if (uniform.mask_zeros >> b & 1u) mask_out[k] = 0.0f;
        if (uniform.power_zeros >> b & 1u) power_out[k] = 0.0f;
    }
    constexpr int k = kBins - 1;
    frame->cond_freq_power[k] = frame->absence_mask_smoothed[k] > 0.0f
                                    ? frame->masked_power_smoothed[k] / frame->absence_mask_smoothed[k]
                                    : ns->cond_smoothed_power[k];
    ns->cond_smoothed_power[k] = smooth_in_time(ns->cond_smoothed_power[k], frame->cond_freq_power[k]);
    ns->cond_min_power[k] = std::min(ns->cond_min_power[k], ns->cond_smoothed_power[k]);
    ns->cond_window_min_power[k] = std::min(ns->cond_window_min_power[k], ns->cond_smoothed_power[k]);
}

// ----- one bin at a time in double where stated: the references -----

void ns_smooth_power_plain(NsState* ns, NsScratch* frame) {
    ns_smooth_bins(frame, frame->power, frame->freq_smoothed_power);
    for (int k = 0; k < kBins; ++k) {
        ns->smoothed_power[k] = smooth_in_time(ns->smoothed_power[k], frame->freq_smoothed_power[k]);
    }
}

void ns_track_minima_plain(NsState* ns, NsScratch* /*frame*/) {
    for (int k = 0; k < kBins; ++k) {
        ns->min_power[k] = std::min(ns->min_power[k], ns->smoothed_power[k]);
        ns->window_min_power[k] = std::min(ns->window_min_power[k], ns->smoothed_power[k]);
    }
}

void ns_track_cond_minima_plain(NsState* ns, NsScratch* frame) {
    // Bins that look like noise against the minimum.
    for (int k = 0; k < kBins; ++k) mark_noise_like(ns, frame, k);
    ns_smooth_bins(frame, frame->absence_mask, frame->absence_mask_smoothed);
    std::memcpy(frame->cond_freq_power, ns->cond_smoothed_power, sizeof frame->cond_freq_power);
    float masked_power[kBins];
    for (int k = 0; k < kBins; ++k) masked_power[k] = frame->absence_mask[k] * frame->power[k];
    ns_smooth_bins(frame, masked_power, frame->masked_power_smoothed);
    for (int k = 0; k < kBins; ++k) {
        if (frame->absence_mask_smoothed[k] > 0.0f) {
            frame->cond_freq_power[k] = frame->masked_power_smoothed[k] / frame->absence_mask_smoothed[k];
        }
        ns->cond_smoothed_power[k] = smooth_in_time(ns->cond_smoothed_power[k], frame->cond_freq_power[k]);
    }
    for (int k = 0; k < kBins; ++k) {
        ns->cond_min_power[k] = std::min(ns->cond_min_power[k], ns->cond_smoothed_power[k]);
        ns->cond_window_min_power[k] = std::min(ns->cond_window_min_power[k], ns->cond_smoothed_power[k]);
    }
}

namespace {
// The presence of bins first..256 one at a time, in double where stated.
void noise_presence_bins(const NsState* ns, NsScratch* frame, int first) {
    for (int k = first; k < kBins; ++k) {
        frame->noise_presence[k] = 0.0f;
        double minimum = static_cast<double>(ns->min_power[k]);
        if (!(minimum > kMinimumFloor)) minimum = kMinimumFloor;
        const float gamma_min = static_cast<float>(static_cast<double>(frame->power[k]) / kMinimumBias / minimum);
        const float zeta_min =
            static_cast<float>(static_cast<double>(ns->smoothed_power[k]) / kMinimumBias / minimum);
        if (gamma_min >= kPresencePowerRatio || static_cast<double>(zeta_min) >= kPresenceSmoothRatio) {
            frame->noise_presence[k] = 1.0f;
            continue;
        }
        if (gamma_min > 1.0f) {
            const float q = (kPresencePowerRatio - gamma_min) * 0.5f;
            const float r = q / (1.0f - q);
            const float w = (frame->prio_snr[k] + 1.0f) * r;
            frame->noise_presence[k] = static_cast<float>(
                1.0 / (1.0 + static_cast<double>(w) * std::exp(static_cast<double>(-frame->v_term[k]))));
        }
        if (static_cast<double>(zeta_min) > kPresenceSmoothStart) {
            const double toward_one = (static_cast<double>(zeta_min) - kPresenceSmoothStart) /
                                      (kPresenceSmoothRatio - kPresenceSmoothStart);
            const float p = frame->noise_presence[k];
            frame->noise_presence[k] = static_cast<float>(static_cast<double>(p) + toward_one * (1.0 - p));
        }
    }
}
}  // namespace

void ns_noise_presence(NsState* ns, NsScratch* frame) {
    if constexpr (kFastPaths) {
        noise_presence_lanes<false>(ns, frame);
        noise_presence_bins(ns, frame, kBins - kBins % 4);
        return;
    }
    noise_presence_bins(ns, frame, 0);
}

void ns_noise_presence_and_update_noise(NsState* ns, NsScratch* frame) {
    if constexpr (!kFastPaths) {
        ns_noise_presence(ns, frame);
        ns_update_noise(ns, frame);
        return;
    }
    noise_presence_lanes<true>(ns, frame);
    noise_presence_bins(ns, frame, kBins - kBins % 4);
    finish_noise_update_fast(ns, frame);
}

void ns_update_noise(NsState* ns, NsScratch* frame) {
    if constexpr (kFastPaths) {
        update_noise_fast(ns, frame);
        return;
    }
    ns_update_noise_plain(ns, frame);
}

void ns_update_noise_plain(NsState* ns, NsScratch* frame) {
    for (int k = 0; k < kBins; ++k) {
        const float alpha = static_cast<float>(kNoiseOld + kNoisePresence * static_cast<double>(frame->noise_presence[k]));
        ns->avg_noise_power[k] = ns->avg_noise_power[k] * alpha + (1.0f - alpha) * frame->power[k];
    }
    if (ns->window_counter == kWindowFrames - 1) {
        ns->window_counter = 0;
        push_window(ns->min_store, ns->window_min_power);
        for (int k = 0; k < kBins; ++k) {
            float m = ns->min_store[0][k];
            for (int w = 1; w < kNsMinWindows; ++w) m = std::min(m, ns->min_store[w][k]);
            ns->min_power[k] = m;
        }
        std::memcpy(ns->window_min_power, ns->smoothed_power, sizeof ns->window_min_power);
        push_window(ns->cond_min_store, ns->cond_window_min_power);
        for (int k = 0; k < kBins; ++k) {
            float m = kCondMinimumCeiling;
            for (int w = 0; w < kNsMinWindows; ++w) m = std::min(m, ns->cond_min_store[w][k]);
            ns->cond_min_power[k] = m;
        }
        std::memcpy(ns->cond_window_min_power, ns->cond_smoothed_power, sizeof ns->cond_window_min_power);
    } else {
        ++ns->window_counter;
    }
    for (int k = 0; k < kBins; ++k) ns->noise_power[k] = ns->noise_scale * ns->avg_noise_power[k];
}

}  // namespace ovu
