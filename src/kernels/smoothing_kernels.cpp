// The suppressor's smoothing across bins (convolutions) and the groups of
// four of its numerical functions (Cephes' logarithm and exponential and
// the coarse power, lane_math.h), each beside its reference.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "kernels/kernels.h"
#include "kernels/lane_math.h"
#include "kernels/lanes.h"

namespace ovu::kernels {
namespace {
constexpr float kLog10OfE = 0.4342945f;  // 1 / ln 10
}  // namespace

namespace {

// convolve's sixteen-output passes with the multiply-accumulate: the fast
// path (on NEON one instruction per product and sum).
int convolve_by_sixteen_fast(const float* in, const float* kernel, int taps, float* out, int n) {
    int j = 0;
    for (; j + 16 <= n; j += 16) {
        F4 s0 = f4_splat(0.0f), s1 = s0, s2 = s0, s3 = s0;
        for (int t = 0; t < taps; ++t) {
            const F4 k = f4_splat(kernel[t]);
            const float* p = in + j + t;
            s0 = f4_mul_add(s0, f4_load(p), k);
            s1 = f4_mul_add(s1, f4_load(p + 4), k);
            s2 = f4_mul_add(s2, f4_load(p + 8), k);
            s3 = f4_mul_add(s3, f4_load(p + 12), k);
        }
        f4_store(out + j, s0);
        f4_store(out + j + 4, s1);
        f4_store(out + j + 8, s2);
        f4_store(out + j + 12, s3);
    }
    return j;
}

}  // namespace

// convolve for a tap count fixed at compile time: 28 or 32 outputs per pass
// from the input's groups of four in registers. The four elements from
// element s of the pass are formed once (a load where s is a multiple of
// four, an extraction from two loaded groups elsewhere) and multiplied into
// every output group they serve, by the taps held in registers, one scalar
// lane each; a symmetric kernel (tap t equal to tap taps - 1 - t, as the
// smoothers' windows are) keeps only its first half there, which leaves
// registers for more outputs per pass. The taps are copied into locals
// before the passes: as members they would be reloaded after every store
// of the outputs, which may alias them. Every sum still runs from t = 0 in
// order with rounded products, so the values are convolve_plain's (but for
// a first product of -0, which convolve_plain's 0 + p turns into +0).
// With kFused (the fast paths' form on 64-bit ARM) each product after the
// first and its sum are one fused multiply-add.
template <int kTaps, bool kSymmetric, bool kFused = false>
class FixedConvolution {
public:
    explicit FixedConvolution(const float* kernel) : kernel_(kernel) {
        float padded[kTapGroups * 4] = {};
        std::memcpy(padded, kernel, kDistinct * sizeof(float));
        for (int g = 0; g < kTapGroups; ++g) taps_[g] = f4_load(padded + 4 * g);
    }

    // run for the blocks of kFixedBlock outputs whose bit is set in
    // blocks (block b is outputs 32 b onwards); the others are left as
    // they are.
    // (kSelect false: every output, blocks not read.)
    template <bool kSelect>
    void run(const float* in, float* out, int n, uint32_t blocks) const {
        constexpr int kGroups = kSelect ? kBlockGroups : kPassGroups;
        static_assert(!kSelect || kFixedBlock == 4 * kGroups);
        F4 taps[kTapGroups];
        for (int g = 0; g < kTapGroups; ++g) taps[g] = taps_[g];
        int j = 0;
        for (; j + 4 * kGroups <= n; j += 4 * kGroups, blocks >>= 1) {
            if (kSelect && !(blocks & 1u)) continue;
            pass<kGroups>(in + j, out + j, taps, std::make_integer_sequence<int, 4 * (kGroups - 1) + kTaps>{});
        }
        if (kSelect && !(blocks & 1u)) return;
        for (; j + 4 <= n; j += 4) pass<1>(in + j, out + j, taps, std::make_integer_sequence<int, kTaps>{});
        if (j < n) {
            // The last one to three outputs through one more group of four,
            // kept aside so that nothing is written past out[n - 1].
            float last[4];
            pass<1>(in + j, last, taps, std::make_integer_sequence<int, kTaps>{});
            std::memcpy(out + j, last, static_cast<size_t>(n - j) * sizeof(float));
        }
    }

    // run over the kBins bins x between zeros, straight from x: output k
    // from x[k - kTaps / 2] on, the x beyond both ends +0 (as run over a
    // zero-padded copy, to the same values). The passes are run's; those at
    // the ends know at compile time which of their inputs lie beyond x,
    // take them as +0 and leave out the products of groups that lie there
    // wholly (adding +0 leaves a sum as it is); the passes between read x.
    template <bool kSelect>
    void run_bins(const float* x, float* y, uint32_t blocks) const {
        constexpr int kGroups = kSelect ? kBlockGroups : kPassGroups;
        constexpr int kOut = 4 * kGroups, kHalf = kTaps / 2;
        // The passes from kTail on read beyond x; the middle ones stop
        // short of it (a pass reads up to kOut + kTaps + 3 floats).
        constexpr int kTail = kOut * ((kBins - kTaps - 4 + kHalf) / kOut);
        static_assert(kTail + kTaps + 3 - kHalf < kBins && kTail > kOut && kTail + kOut <= kBins);
        static_assert(!kSelect || kFixedBlock == kOut);
        F4 taps[kTapGroups];
        for (int g = 0; g < kTapGroups; ++g) taps[g] = taps_[g];
        using Inputs = std::make_integer_sequence<int, 4 * (kGroups - 1) + kTaps>;
        if (!kSelect || (blocks & 1u)) bounded_pass<kGroups, -kHalf>(x, y, taps, Inputs{});
        for (int j = kOut; j < kTail; j += kOut) {
            if (kSelect && !(blocks >> (j / kOut) & 1u)) continue;
            pass<kGroups>(x + j - kHalf, y + j, taps, Inputs{});
        }
        if (!kSelect || (blocks >> (kTail / kFixedBlock) & 1u)) bounded_pass<kGroups, kTail - kHalf>(x, y + kTail, taps, Inputs{});
        last_groups<kTail + kOut, kSelect>(x, y, taps, blocks);
    }

private:
    static constexpr int kDistinct = kSymmetric ? (kTaps + 1) / 2 : kTaps;  // taps held
    static constexpr int kTapGroups = (kDistinct + 3) / 4;
    // Groups of four outputs per pass: one block for the selected runs; for
    // the others eight, or seven with 31 taps, whose eight sums, 16 held
    // taps and the inputs being formed spill on NEON (with the whole
    // kernel held, a few taps spill at eight).
    static constexpr int kBlockGroups = kFixedBlock / 4;
    static constexpr int kPassGroups = kTaps == 31 ? 7 : kBlockGroups;
    static constexpr int held(int t) { return kSymmetric && t > kTaps - 1 - t ? kTaps - 1 - t : t; }

    // Inlined whole, so that the sums stay in registers.
    template <int S>
    [[gnu::always_inline]] static F4 from(const float* p) {
        if constexpr (S % 4 == 0) {
            return f4_load(p + S);
        } else {
            return f4_extract<S % 4>(f4_load(p + S - S % 4), f4_load(p + S - S % 4 + 4));
        }
    }

    // The first product starts the sum (0 + p is p for the inputs the
    // smoothers take, none of them -0).
    template <int T>
    [[gnu::always_inline]] static F4 accumulate(F4 sum, F4 x, const F4* taps) {
        if constexpr (T == 0) {
            return f4_mul_by_lane<held(T) % 4>(x, taps[held(T) / 4]);
        } else if constexpr (T > 0 && T < kTaps && kFused) {
            return f4_mul_add_by_lane_fast<held(T) % 4>(sum, x, taps[held(T) / 4]);
        } else if constexpr (T > 0 && T < kTaps) {
            return f4_mul_add_lane<held(T) % 4>(sum, x, taps[held(T) / 4]);
        } else {
            return sum;
        }
    }

    template <int G, int S, int... O>
    [[gnu::always_inline]] static void add_from(const float* p, F4* sum, const F4* taps, std::integer_sequence<int, O...>) {
        const F4 x = from<S>(p);
        ((sum[O] = accumulate<S - 4 * O>(sum[O], x, taps)), ...);
    }

    template <int... O>
    [[gnu::always_inline]] static void store(float* out, const F4* sum, std::integer_sequence<int, O...>) {
        (f4_store(out + 4 * O, sum[O]), ...);
    }

    template <int G, int... S>
    [[gnu::always_inline]] static void pass(const float* p, float* out, const F4* taps, std::integer_sequence<int, S...>) {
        F4 sum[G];  // each set by its first product
        (add_from<G, S>(p, sum, taps, std::make_integer_sequence<int, G>{}), ...);
        store(out, sum, std::make_integer_sequence<int, G>{});
    }

    // The four inputs from x[I] on, +0 beyond x's ends; groups of four
    // from a multiple of four as loaded (the one holding x[kBins - 1] with
    // zeros after it), the others extracted from two such.
    template <int A>
    [[gnu::always_inline]] static F4 aligned_group(const float* x) {
        static_assert(A % 4 == 0 && kBins % 4 == 1);
        if constexpr (A < 0 || A >= kBins) {
            return f4_splat(0.0f);
        } else if constexpr (A == kBins - 1) {
            return f4_set(x[A], 0.0f, 0.0f, 0.0f);
        } else {
            return f4_load(x + A);
        }
    }
    template <int I>
    [[gnu::always_inline]] static F4 from_bins(const float* x) {
        constexpr int kShift = (I % 4 + 4) % 4;
        if constexpr (kShift == 0) {
            return aligned_group<I>(x);
        } else {
            return f4_extract<kShift>(aligned_group<I - kShift>(x), aligned_group<I - kShift + 4>(x));
        }
    }

    // add_from and pass for inputs from x[kOffset] on, where the offset is
    // known: the products of groups wholly beyond x are left out (a sum
    // whose first product that would be is set to +0 instead).
    template <int kOffset, int S, int... O>
    [[gnu::always_inline]] static void add_from_bins(const float* x, F4* sum, const F4* taps,
                                                     std::integer_sequence<int, O...>) {
        if constexpr (kOffset + S + 3 < 0 || kOffset + S >= kBins) {
            ((S == 4 * O ? void(sum[O] = f4_splat(0.0f)) : void()), ...);
        } else {
            const F4 v = from_bins<kOffset + S>(x);
            ((sum[O] = accumulate<S - 4 * O>(sum[O], v, taps)), ...);
        }
    }

    template <int G, int kOffset, int... S>
    [[gnu::always_inline]] static void bounded_pass(const float* x, float* out, const F4* taps,
                                                    std::integer_sequence<int, S...>) {
        F4 sum[G];
        (add_from_bins<kOffset, S>(x, sum, taps, std::make_integer_sequence<int, G>{}), ...);
        store(out, sum, std::make_integer_sequence<int, G>{});
    }

    // The outputs from J on after the last pass: groups of four, then the
    // last one to three outputs through a group kept aside.
    template <int J, bool kSelect>
    [[gnu::always_inline]] static void last_groups(const float* x, float* y, const F4* taps, uint32_t blocks) {
        constexpr int kHalf = kTaps / 2;
        using Inputs = std::make_integer_sequence<int, kTaps>;
        if constexpr (J < kBins) {
            if (!kSelect || (blocks >> (J / kFixedBlock) & 1u)) {
                if constexpr (J + 4 <= kBins) {
                    bounded_pass<1, J - kHalf>(x, y + J, taps, Inputs{});
                } else {
                    float last[4];
                    bounded_pass<1, J - kHalf>(x, last, taps, Inputs{});
                    for (int k = J; k < kBins; ++k) y[k] = last[k - J];
                }
            }
            last_groups<J + 4, kSelect>(x, y, taps, blocks);
        }
    }

    const float* kernel_;
    F4 taps_[kTapGroups];
};

bool symmetric(const float* kernel, int taps) {
    for (int t = 0; t < taps / 2; ++t) {
        if (std::bit_cast<uint32_t>(kernel[t]) != std::bit_cast<uint32_t>(kernel[taps - 1 - t])) return false;
    }
    return true;
}

void convolve_lanes(const float* in, const float* kernel, int taps, float* out, int n) {
    int j = 0;
    if constexpr (kFastPaths) j = convolve_by_sixteen_fast(in, kernel, taps, out, n);
    // Sixteen outputs per pass: each tap is splatted once for four groups.
    for (; j + 16 <= n; j += 16) {
        F4 s0 = f4_splat(0.0f), s1 = s0, s2 = s0, s3 = s0;
        for (int t = 0; t < taps; ++t) {
            const F4 k = f4_splat(kernel[t]);
            const float* p = in + j + t;
            s0 = s0 + f4_load(p) * k;
            s1 = s1 + f4_load(p + 4) * k;
            s2 = s2 + f4_load(p + 8) * k;
            s3 = s3 + f4_load(p + 12) * k;
        }
        f4_store(out + j, s0);
        f4_store(out + j + 4, s1);
        f4_store(out + j + 8, s2);
        f4_store(out + j + 12, s3);
    }
    for (; j + 4 <= n; j += 4) {
        F4 sum = f4_splat(0.0f);
        for (int t = 0; t < taps; ++t) sum = sum + f4_load(in + j + t) * f4_splat(kernel[t]);
        f4_store(out + j, sum);
    }
    convolve_plain(in + j, kernel, taps, out + j, n - j);
}

namespace {

void copy_floats(float* to, const float* from, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) f4_store(to + i, f4_load(from + i));
    for (; i < n; ++i) to[i] = from[i];
}

void clear_floats(float* to, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) f4_store(to + i, f4_splat(0.0f));
    for (; i < n; ++i) to[i] = 0.0f;
}

template <bool kSelect>
void convolve_fixed_selected(const float* in, const float* kernel, int taps, float* out, int n, uint32_t blocks) {
    const bool folded = symmetric(kernel, taps);
    if (taps == 21 && folded) {
        FixedConvolution<21, true>(kernel).run<kSelect>(in, out, n, blocks);
    } else if (taps == 21) {
        FixedConvolution<21, false>(kernel).run<kSelect>(in, out, n, blocks);
    } else if (taps == 31 && folded) {
        FixedConvolution<31, true>(kernel).run<kSelect>(in, out, n, blocks);
    } else if (taps == 31) {
        FixedConvolution<31, false>(kernel).run<kSelect>(in, out, n, blocks);
    } else {
        for (int j = 0; j < n; j += kFixedBlock, blocks >>= 1) {
            if (!kSelect || (blocks & 1u)) convolve_lanes(in + j, kernel, taps, out + j, std::min(kFixedBlock, n - j));
        }
    }
}
}  // namespace

void convolve_fixed_lanes(const float* in, const float* kernel, int taps, float* out, int n) {
    convolve_fixed_selected<false>(in, kernel, taps, out, n, ~0u);
}

void convolve_fixed_blocks_lanes(const float* in, const float* kernel, int taps, float* out, int n, uint32_t blocks) {
    convolve_fixed_selected<true>(in, kernel, taps, out, n, blocks);
}

namespace {
template <bool kSelect, bool kFused = false>
void smooth_bins_selected(const float* x, const float* kernel, int taps, float* work, float* y, uint32_t blocks) {
    // The passes from the bins in place are the fast paths' alone: builds
    // without them take the padded copy below, whose values are the same
    // (and do not compile the passes unrolled for each end, which take
    // minutes with the sanitizers).
    if constexpr (kFastPaths) {
        const bool folded = symmetric(kernel, taps);
        if (taps == 21 && folded) return FixedConvolution<21, true, kFused>(kernel).template run_bins<kSelect>(x, y, blocks);
        if (taps == 21) return FixedConvolution<21, false, kFused>(kernel).template run_bins<kSelect>(x, y, blocks);
        if (taps == 31 && folded) return FixedConvolution<31, true, kFused>(kernel).template run_bins<kSelect>(x, y, blocks);
        if (taps == 31) return FixedConvolution<31, false, kFused>(kernel).template run_bins<kSelect>(x, y, blocks);
    }
    // Other counts through a zero-padded copy of the whole of x.
    const int half = taps / 2;
    clear_floats(work, half);
    copy_floats(work + half, x, kBins);
    clear_floats(work + half + kBins, taps + 8 - half);
    convolve_fixed_selected<kSelect>(work, kernel, taps, y, kBins, blocks);
}
}  // namespace

void smooth_bins_lanes(const float* x, const float* kernel, int taps, float* work, float* y) {
    smooth_bins_selected<false>(x, kernel, taps, work, y, ~0u);
}

void smooth_bins_blocks_lanes(const float* x, const float* kernel, int taps, float* work, float* y, uint32_t blocks) {
    smooth_bins_selected<true>(x, kernel, taps, work, y, blocks);
}

void smooth_bins_fast(const float* x, const float* kernel, int taps, float* work, float* y) {
    smooth_bins_selected<false, kLanesFused>(x, kernel, taps, work, y, ~0u);
}

void smooth_bins_blocks_fast(const float* x, const float* kernel, int taps, float* work, float* y, uint32_t blocks) {
    smooth_bins_selected<true, kLanesFused>(x, kernel, taps, work, y, blocks);
}

void convolve_plain(const float* in, const float* kernel, int taps, float* out, int n) {
    for (int j = 0; j < n; ++j) {
        float sum = 0.0f;
        for (int t = 0; t < taps; ++t) sum += in[j + t] * kernel[t];
        out[j] = sum;
    }
}

void log10_plain(const float* in, float* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = lane_log(in[i]) * kLog10OfE;
}
void log10_lanes(const float* in, float* out, int n) {
    for (int i = 0; i < n; i += 4) f4_store(out + i, f4_log(f4_load(in + i)) * f4_splat(kLog10OfE));
}
void exp_plain(const float* in, float* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = lane_exp(in[i]);
}
void exp_lanes(const float* in, float* out, int n) {
    for (int i = 0; i < n; i += 4) f4_store(out + i, f4_exp(f4_load(in + i)));
}
void pow_plain(const float* base, const float* exponent, float* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = lane_pow(base[i], exponent[i]);
}
void pow_lanes(const float* base, const float* exponent, float* out, int n) {
    for (int i = 0; i < n; i += 4) f4_store(out + i, f4_pow(f4_load(base + i), f4_load(exponent + i)));
}

}  // namespace ovu::kernels
