#include "ns/ns_math.h"

#include "common/constants.h"
#include "kernels/lane_math.h"
#include "kernels/lanes.h"
#include "common/log.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <utility>


namespace ovu {
namespace {

// E1
constexpr double kEulerGamma = 0.5772156649;
constexpr double kE1Tolerance = 1e-7;
constexpr int kE1MaxTerms = 100;
constexpr float kLentzStart = 1e30f;

constexpr float kLog10OfE = 0.4342945f;  // 1 / ln 10

}  // namespace

float expint_e1(float x) {
    if (x <= 1.0f) {
        float a = static_cast<float>(-std::log(static_cast<double>(x)) - kEulerGamma);
        float f = 1.0f;
        for (int i = 1; i <= kE1MaxTerms; ++i) {
            const float fi = static_cast<float>(i);
            f = f * (-x / fi);
            const float d = -f / fi;
            a = a + d;
            if (std::fabs(static_cast<double>(d)) < std::fabs(static_cast<double>(a)) * kE1Tolerance) return a;
        }
        ovu_log<Msg::kExpintSeriesFailed>();
        return a;
    }
    // Modified Lentz evaluation of the continued fraction.
    float b = x + 1.0f;
    float c = kLentzStart;
    float d = 1.0f / b;
    float h = d;
    for (int i = 1; i <= kE1MaxTerms; ++i) {
        const float an = static_cast<float>(-i * i);
        b = b + 2.0f;
        const float t = an / c;
        d = 1.0f / (b + an * d);
        c = b + t;
        const float delta = c * d;
        h = h * delta;
        if (std::fabs(static_cast<double>(delta) - 1.0) < kE1Tolerance) {
            return static_cast<float>(static_cast<double>(h) * std::exp(-static_cast<double>(x)));
        }
    }
    ovu_log<Msg::kExpintFractionFailed>();
    return 0.0f;
}

namespace {

constexpr unsigned kAllLanes = 0xF;  // lane l is bit l

// The power series of expint_e1 for four arguments at most 1, lane by lane
// the same steps; a lane's value is the sum at the step where expint_e1
// returns. Returns the lanes that converged within the term limit.
[[maybe_unused]] unsigned e1_series4(const float* x, float* out) {
    const F4 neg_arg = -f4_load(x);
    F4 a = f4_set(static_cast<float>(-std::log(static_cast<double>(x[0])) - kEulerGamma),
                  static_cast<float>(-std::log(static_cast<double>(x[1])) - kEulerGamma),
                  static_cast<float>(-std::log(static_cast<double>(x[2])) - kEulerGamma),
                  static_cast<float>(-std::log(static_cast<double>(x[3])) - kEulerGamma));
    F4 f = f4_splat(1.0f);
    unsigned done = 0;
    for (int i = 1; i <= kE1MaxTerms && done != kAllLanes; ++i) {
        const F4 fi = f4_splat(static_cast<float>(i));
        f = f * (neg_arg / fi);
        const F4 d = -f / fi;
        a = a + d;
        const unsigned converged = f4_term_negligible(d, a, kE1Tolerance) & ~done;
        if (converged == 0) continue;
        for (int l = 0; l < 4; ++l) {
            if (converged >> l & 1u) out[l] = f4_lane(a, l);
        }
        done |= converged;
    }
    return done;
}

// The continued fraction of expint_e1 for four arguments above 1, in the
// same way; the final scaling by e^-x is done per lane in double.
[[maybe_unused]] unsigned e1_fraction4(const float* x, float* out) {
    F4 b = f4_load(x) + f4_splat(1.0f);
    F4 c = f4_splat(kLentzStart);
    F4 d = f4_splat(1.0f) / b;
    F4 h = d;
    unsigned done = 0;
    for (int i = 1; i <= kE1MaxTerms && done != kAllLanes; ++i) {
        const F4 an = f4_splat(static_cast<float>(-i * i));
        b = b + f4_splat(2.0f);
        const F4 t = an / c;
        d = f4_splat(1.0f) / (b + an * d);
        c = b + t;
        const F4 delta = c * d;
        h = h * delta;
        const unsigned converged = f4_step_near_one(delta, kE1Tolerance) & ~done;
        if (converged == 0) continue;
        for (int l = 0; l < 4; ++l) {
            if (converged >> l & 1u) {
                out[l] = static_cast<float>(static_cast<double>(f4_lane(h, l)) * std::exp(-static_cast<double>(x[l])));
            }
        }
        done |= converged;
    }
    return done;
}

// The fast paths' versions of the two: the logarithm and the exponential
// through the four-lane approximations, the divisions by i as products with
// its reciprocal, the fraction's quotients through the reciprocal, and the
// convergence tests in single precision (the results differ from the
// kernels above by a few units in the last place).
constexpr auto kInverseTerms = [] {
    std::array<float, kE1MaxTerms + 1> r{};
    for (int i = 1; i <= kE1MaxTerms; ++i) r[i] = 1.0f / static_cast<float>(i);
    return r;
}();

unsigned e1_series4_fast(const float* x, float* out) {
    const F4 arg = f4_load(x);
    const F4 neg_arg = -arg;
    const F4 tolerance = f4_splat(static_cast<float>(kE1Tolerance));
    F4 a = -f4_log_fast(arg) - f4_splat(static_cast<float>(kEulerGamma));
    F4 f = f4_splat(1.0f);
    unsigned done = 0;
    for (int i = 1; i <= kE1MaxTerms && done != kAllLanes; ++i) {
        const F4 inverse = f4_splat(kInverseTerms[i]);
        f = f * (neg_arg * inverse);
        const F4 d = -f * inverse;
        a = a + d;
        const unsigned converged = lane_bits(f4_below_nonnegative(f4_abs(d), f4_abs(a) * tolerance)) & ~done;
        if (converged == 0) continue;
        for (int l = 0; l < 4; ++l) {
            if (converged >> l & 1u) out[l] = f4_lane(a, l);
        }
        done |= converged;
    }
    return done;
}

unsigned e1_fraction4_fast(const float* x, float* out) {
    const F4 arg = f4_load(x);
    const F4 one = f4_splat(1.0f);
    const F4 scale = f4_exp_fast(-arg);
    F4 b = arg + one;
    F4 c = f4_splat(kLentzStart);
    F4 d = f4_reciprocal(b);
    F4 h = d;
    unsigned done = 0;
    for (int i = 1; i <= kE1MaxTerms && done != kAllLanes; ++i) {
        const F4 an = f4_splat(static_cast<float>(-i * i));
        b = b + f4_splat(2.0f);
        const F4 t = an * f4_reciprocal(c);
        d = f4_reciprocal(b + an * d);
        c = b + t;
        const F4 delta = c * d;
        h = h * delta;
        const unsigned converged = lane_bits(f4_below(f4_abs(delta - one), static_cast<float>(kE1Tolerance))) & ~done;
        if (converged == 0) continue;
        const F4 value = h * scale;
        for (int l = 0; l < 4; ++l) {
            if (converged >> l & 1u) out[l] = f4_lane(value, l);
        }
        done |= converged;
    }
    return done;
}

// Runs a four-argument kernel over the listed arguments; the last group is
// padded with copies of its first argument. Marks the arguments whose lane
// did not converge.
template <typename Kernel>
void e1_groups(const float* x, const uint8_t* index, int count, float* out, bool* failed, Kernel kernel) {
    for (int g = 0; g < count; g += 4) {
        float arg[4], value[4] = {};
        for (int l = 0; l < 4; ++l) arg[l] = x[index[g + l < count ? g + l : g]];
        const unsigned done = kernel(arg, value);
        for (int l = 0; l < 4 && g + l < count; ++l) {
            out[index[g + l]] = value[l];
            failed[index[g + l]] = (done >> l & 1u) == 0;
        }
    }
}

}  // namespace

void vec_expint_e1(const float* x, float* out, int n) {
    static_assert(kE1MaxBatch <= 256, "argument numbers are kept in bytes");
    uint8_t series[kE1MaxBatch], fraction[kE1MaxBatch];
    bool failed[kE1MaxBatch];
    for (int start = 0; start < n; start += kE1MaxBatch) {
        const int count = n - start < kE1MaxBatch ? n - start : kE1MaxBatch;
        const float* xs = x + start;
        float* os = out + start;
        int in_series = 0, in_fraction = 0;
        for (int i = 0; i < count; ++i) {
            if (xs[i] <= 1.0f) {
                series[in_series++] = static_cast<uint8_t>(i);
            } else {
                fraction[in_fraction++] = static_cast<uint8_t>(i);
            }
        }
        if constexpr (kFastPaths) {
            e1_groups(xs, series, in_series, os, failed, e1_series4_fast);
            e1_groups(xs, fraction, in_fraction, os, failed, e1_fraction4_fast);
        } else {
            e1_groups(xs, series, in_series, os, failed, e1_series4);
            e1_groups(xs, fraction, in_fraction, os, failed, e1_fraction4);
        }
        // A lane that did not converge: the one-argument evaluation gives
        // its value and its message, in argument order.
        for (int i = 0; i < count; ++i) {
            if (failed[i]) os[i] = expint_e1(xs[i]);
        }
    }
}

void vec_expint_e1_plain(const float* x, float* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = expint_e1(x[i]);
}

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
template <int kTaps, bool kSymmetric>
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

void convolve(const float* in, const float* kernel, int taps, float* out, int n) {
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
            if (!kSelect || (blocks & 1u)) convolve(in + j, kernel, taps, out + j, std::min(kFixedBlock, n - j));
        }
    }
}
}  // namespace

void convolve_fixed(const float* in, const float* kernel, int taps, float* out, int n) {
    convolve_fixed_selected<false>(in, kernel, taps, out, n, ~0u);
}

void convolve_fixed_blocks(const float* in, const float* kernel, int taps, float* out, int n, uint32_t blocks) {
    convolve_fixed_selected<true>(in, kernel, taps, out, n, blocks);
}

namespace {
template <bool kSelect>
void smooth_bins_selected(const float* x, const float* kernel, int taps, float* work, float* y, uint32_t blocks) {
    // The passes from the bins in place are the fast paths' alone: builds
    // without them take the padded copy below, whose values are the same
    // (and do not compile the passes unrolled for each end, which take
    // minutes with the sanitizers).
    if constexpr (kFastPaths) {
        const bool folded = symmetric(kernel, taps);
        if (taps == 21 && folded) return FixedConvolution<21, true>(kernel).run_bins<kSelect>(x, y, blocks);
        if (taps == 21) return FixedConvolution<21, false>(kernel).run_bins<kSelect>(x, y, blocks);
        if (taps == 31 && folded) return FixedConvolution<31, true>(kernel).run_bins<kSelect>(x, y, blocks);
        if (taps == 31) return FixedConvolution<31, false>(kernel).run_bins<kSelect>(x, y, blocks);
    }
    // Other counts through a zero-padded copy of the whole of x.
    const int half = taps / 2;
    clear_floats(work, half);
    copy_floats(work + half, x, kBins);
    clear_floats(work + half + kBins, taps + 8 - half);
    convolve_fixed_selected<kSelect>(work, kernel, taps, y, kBins, blocks);
}
}  // namespace

void smooth_bins_fixed(const float* x, const float* kernel, int taps, float* work, float* y) {
    smooth_bins_selected<false>(x, kernel, taps, work, y, ~0u);
}

void smooth_bins_fixed_blocks(const float* x, const float* kernel, int taps, float* work, float* y, uint32_t blocks) {
    smooth_bins_selected<true>(x, kernel, taps, work, y, blocks);
}

void convolve_plain(const float* in, const float* kernel, int taps, float* out, int n) {
    for (int j = 0; j < n; ++j) {
        float sum = 0.0f;
        for (int t = 0; t < taps; ++t) sum += in[j + t] * kernel[t];
        out[j] = sum;
    }
}

namespace {

// The 1 to 3 elements after the last group of four, as one group through
// a four-lane function (the lanes beyond n take copies of the last element).
template <typename Lanes>
void tail_in_lanes(const float* a, const float* b, float* out, int start, int n, Lanes lanes) {
    float ta[4], tb[4], to[4];
    for (int l = 0; l < 4; ++l) {
        const int i = start + l < n ? start + l : n - 1;
        ta[l] = a[i];
        tb[l] = b[i];
    }
    f4_store(to, lanes(f4_load(ta), f4_load(tb)));
    for (int i = start; i < n; ++i) out[i] = to[i - start];
}

int grouped_end(int n) { return n - n % 4; }

}  // namespace

void vec_log10(const float* in, float* out, int n) {
    const auto log10_lanes = [](F4 x, F4) { return f4_log(x) * f4_splat(kLog10OfE); };
    if constexpr (kFastPaths) {
        const auto log10_fast = [](F4 x, F4) { return f4_log_fast(x) * f4_splat(kLog10OfE); };
        for (int i = 0; i + 4 <= n; i += 4) f4_store(out + i, log10_fast(f4_load(in + i), F4{}));
        if (n % 4 != 0) tail_in_lanes(in, in, out, grouped_end(n), n, log10_fast);
        return;
    }
    for_groups_of_four(
        n, [&](int i) { f4_store(out + i, log10_lanes(f4_load(in + i), F4{})); },
        [&](int i) { out[i] = static_cast<float>(std::log10(static_cast<double>(in[i]))); });
}

void vec_exp(const float* in, float* out, int n) {
    if constexpr (kFastPaths) {
        for (int i = 0; i + 4 <= n; i += 4) f4_store(out + i, f4_exp_fast(f4_load(in + i)));
        if (n % 4 != 0) tail_in_lanes(in, in, out, grouped_end(n), n, [](F4 x, F4) { return f4_exp_fast(x); });
        return;
    }
    for_groups_of_four(
        n, [&](int i) { f4_store(out + i, f4_exp(f4_load(in + i))); },
        [&](int i) { out[i] = static_cast<float>(std::exp(static_cast<double>(in[i]))); });
}

void vec_pow(const float* base, const float* exponent, float* out, int n) {
    if constexpr (kFastPaths) {
        for (int i = 0; i + 4 <= n; i += 4) f4_store(out + i, f4_pow_fast(f4_load(base + i), f4_load(exponent + i)));
        if (n % 4 != 0) tail_in_lanes(base, exponent, out, grouped_end(n), n, f4_pow_precise);
        return;
    }
    for_groups_of_four(
        n, [&](int i) { f4_store(out + i, f4_pow(f4_load(base + i), f4_load(exponent + i))); },
        [&](int i) {
            out[i] = static_cast<float>(std::pow(static_cast<double>(base[i]), static_cast<double>(exponent[i])));
        });
}

void vec_fill(float* out, int n, float value) {
    for (int i = 0; i < n; ++i) out[i] = value;
}

void smooth_through(float* in, int in_size, int pad, float* out, int out_size, const float* x, const float* kernel,
                    int taps, float* y) {
    const size_t bins_bytes = kBins * sizeof(float);
    if constexpr (kFastPaths) {
        if (in_size >= kBins + taps + 8) {
            smooth_bins_fixed(x, kernel, taps, in, y);
            return;
        }
        std::memset(in, 0, static_cast<size_t>(pad) * sizeof(float));
        std::memcpy(in + pad, x, bins_bytes);
        std::memset(in + pad + kBins, 0, static_cast<size_t>(in_size - pad - kBins) * sizeof(float));
        convolve_fixed(in + (taps + 1) / 2, kernel, taps, y, kBins);
        return;
    }
    std::memset(in, 0, static_cast<size_t>(in_size) * sizeof(float));
    std::memcpy(in + pad, x, bins_bytes);
    convolve(in, kernel, taps + 1, out, out_size);
    std::memcpy(y, out + (taps + 1) / 2, bins_bytes);
}

}  // namespace ovu
