#include "spatial/weights.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/lanes.h"
#include "spatial/covariance.h"
#include "spatial/geometry.h"

namespace ovu {
namespace {


// A pivot of the factorisation must lie above this. The loaded copy of a
// positive semi-definite covariance has every pivot at or above the loading
// (1e-4) in exact arithmetic, and rounding moves them by about 1e-7 of the
// entries (at most 1): only a non-finite or degenerate covariance comes near.
constexpr float kPivotFloor = 1e-10f;

// Delay-and-sum weight of one microphone, for a bin whose factorisation
// breaks down.
constexpr float kDelayAndSumWeight = 0.25f;  // 1 / kMics

// The value v in every lane of T (a float, or the four-lane type).
template <class T>
T lanes_of(float v);
template <>
inline float lanes_of<float>(float v) {
    return v;
}
template <>
inline F4 lanes_of<F4>(float v) {
    return f4_splat(v);
}

// 1 / a: the division, or on the fast path the lanes' reciprocal.
template <bool kFast, class T>
T reciprocal_of(T a) {
    if constexpr (kFast) {
        return f4_reciprocal(a);
    } else {
        return lanes_of<T>(1.0f) / a;
    }
}

// One bin's loaded copy R' and steering vector d, split into real and
// imaginary parts; T is float for one bin or F4 for four side by side.
template <class T>
struct SolveInput {
    T ar[kMics * kMics], ai[kMics * kMics];  // R', row by row
    T dr[kMics], di[kMics];
};

// The results of the solve: n = R'^-1 d, q = d^H n (real part) and the
// factorisation's pivots, which tell whether it broke down.
template <class T>
struct SolveResult {
    T nr[kMics], ni[kMics];
    T q;
    T pivot[kMics];
};

// n = R'^-1 d without forming the inverse: R' = L D L^H with L unit lower
// triangular and D real diagonal (read from the lower triangle, R' being
// Hermitian), then L y = d, L^H n = D^-1 y. The factorisation's rounding
// error is that of R' times a small constant, so n keeps about
// 24 - log2(cond R') bits, where an explicit inverse built from real parts
// keeps about 24 - 2 log2(cond R').
//
// The same operations in the same order for float and for F4, so the
// four-bin solve equals the one-bin solve lane by lane, to the bit.
template <class T>
void ldl_solve(const SolveInput<T>& in, SolveResult<T>& out) {
    const T one = lanes_of<T>(1.0f);
    T lr[kMics][kMics], li[kMics][kMics];  // L below the diagonal
    T cr[kMics][kMics], ci[kMics][kMics];  // L D below the diagonal
    T inv_pivot[kMics];
    #pragma GCC unroll 4
    for (int j = 0; j < kMics; ++j) {
        // D_j = R'_jj - sum over k < j of |L_jk|^2 D_k.
        T dj = in.ar[j * kMics + j];
        #pragma GCC unroll 4
        for (int k = 0; k < j; ++k) dj = dj - (lr[j][k] * cr[j][k] + li[j][k] * ci[j][k]);
        out.pivot[j] = dj;
        inv_pivot[j] = one / dj;
        // (L D)_ij = R'_ij - sum over k < j of (L D)_ik conj(L_jk).
        #pragma GCC unroll 4
        for (int i = j + 1; i < kMics; ++i) {
            T sr = in.ar[i * kMics + j], si = in.ai[i * kMics + j];
            #pragma GCC unroll 4
            for (int k = 0; k < j; ++k) {
                sr = sr - (cr[i][k] * lr[j][k] + ci[i][k] * li[j][k]);
                si = si - (ci[i][k] * lr[j][k] - cr[i][k] * li[j][k]);
            }
            cr[i][j] = sr;
            ci[i][j] = si;
            lr[i][j] = sr * inv_pivot[j];
            li[i][j] = si * inv_pivot[j];
        }
    }
    // L y = d, forward.
    T yr[kMics], yi[kMics];
    #pragma GCC unroll 4
    for (int i = 0; i < kMics; ++i) {
        T sr = in.dr[i], si = in.di[i];
        #pragma GCC unroll 4
        for (int k = 0; k < i; ++k) {
            sr = sr - (lr[i][k] * yr[k] - li[i][k] * yi[k]);
            si = si - (lr[i][k] * yi[k] + li[i][k] * yr[k]);
        }
        yr[i] = sr;
        yi[i] = si;
    }
    // L^H n = D^-1 y, backward.
    #pragma GCC unroll 4
    for (int i = kMics - 1; i >= 0; --i) {
        T sr = yr[i] * inv_pivot[i], si = yi[i] * inv_pivot[i];
        #pragma GCC unroll 4
        for (int k = i + 1; k < kMics; ++k) {
            sr = sr - (lr[k][i] * out.nr[k] + li[k][i] * out.ni[k]);
            si = si - (lr[k][i] * out.ni[k] - li[k][i] * out.nr[k]);
        }
        out.nr[i] = sr;
        out.ni[i] = si;
    }
    // q = d^H n is real and positive for a Hermitian positive-definite R';
    // its real part is taken as q. Formed from the n that was computed (not
    // as y^H D^-1 y), so that w^H d = 1 holds up to the rounding of this sum.
    T q = in.dr[0] * out.nr[0] + in.di[0] * out.ni[0];
    #pragma GCC unroll 4
    for (int m = 1; m < kMics; ++m) q = q + (in.dr[m] * out.nr[m] + in.di[m] * out.ni[m]);
    out.q = q;
}

// The fast solve's factorisation and substitutions: those of ldl_solve,
// with the pivots' reciprocals from the lanes' reciprocal and every product
// summed by a multiply-accumulate; the sums are taken in another order, so
// the result departs from ldl_solve's by a few units in the last place.
//
// The factorisation goes row by row (row i of L and D from R's row i and
// the rows above it), so that only L, the reciprocals of D and the row at
// hand are live: the NEON registers hold nearly all of it.
//
// The substitutions take conj(d) in in.di's place and give conj(y) and
// conj(n) (the same operations with L's imaginary part's terms of the
// other sign), as the weights are conj(n) / q and the steering vectors are
// kept conjugated for the solve; q = d^H n is the same sum.
[[gnu::always_inline]] inline void ldl_solve_fast(const SolveInput<F4>& in, SolveResult<F4>& out) {
    F4 lr[kMics][kMics], li[kMics][kMics];  // L below the diagonal
    F4 inv_pivot[kMics];
    #pragma GCC unroll 4
    for (int i = 0; i < kMics; ++i) {
        F4 cr[kMics], ci[kMics];  // (L D)_ij of this row
        #pragma GCC unroll 4
        for (int j = 0; j < i; ++j) {
            // (L D)_ij = R'_ij - sum over k < j of (L D)_ik conj(L_jk).
            F4 sr = in.ar[i * kMics + j], si = in.ai[i * kMics + j];
            #pragma GCC unroll 4
            for (int k = 0; k < j; ++k) {
                sr = f4_mul_sub(f4_mul_sub(sr, cr[k], lr[j][k]), ci[k], li[j][k]);
                si = f4_mul_add(f4_mul_sub(si, ci[k], lr[j][k]), cr[k], li[j][k]);
            }
            cr[j] = sr;
            ci[j] = si;
            lr[i][j] = sr * inv_pivot[j];
            li[i][j] = si * inv_pivot[j];
        }
        // D_i = R'_ii - sum over k < i of |L_ik|^2 D_k.
        F4 di = in.ar[i * kMics + i];
        #pragma GCC unroll 4
        for (int k = 0; k < i; ++k) di = f4_mul_sub(f4_mul_sub(di, lr[i][k], cr[k]), li[i][k], ci[k]);
        out.pivot[i] = di;
        if (i < kMics - 1) inv_pivot[i] = f4_reciprocal(di);
    }
    // L y = d, forward, for conj(y) from conj(d).
    F4 yr[kMics], yi[kMics];
    #pragma GCC unroll 4
    for (int i = 0; i < kMics; ++i) {
        F4 sr = in.dr[i], si = in.di[i];
        #pragma GCC unroll 4
        for (int k = 0; k < i; ++k) {
            sr = f4_mul_sub(f4_mul_sub(sr, lr[i][k], yr[k]), li[i][k], yi[k]);
            si = f4_mul_add(f4_mul_sub(si, lr[i][k], yi[k]), li[i][k], yr[k]);
        }
        yr[i] = sr;
        yi[i] = si;
    }
    // L^H n = D^-1 y, backward, for n scaled by D_3 (the weights'
    // normalisation by q takes the scale out again): n_3 = y_3, each other
    // y_i over D_i by the factor D_3 / D_i, and D_3's reciprocal is never
    // needed.
    #pragma GCC unroll 4
    for (int i = kMics - 1; i >= 0; --i) {
        F4 sr = yr[i], si = yi[i];
        if (i < kMics - 1) {
            const F4 factor = out.pivot[kMics - 1] * inv_pivot[i];
            sr = sr * factor;
            si = si * factor;
        }
        #pragma GCC unroll 4
        for (int k = i + 1; k < kMics; ++k) {
            sr = f4_mul_add(f4_mul_sub(sr, lr[k][i], out.nr[k]), li[k][i], out.ni[k]);
            si = f4_mul_sub(f4_mul_sub(si, lr[k][i], out.ni[k]), li[k][i], out.nr[k]);
        }
        out.nr[i] = sr;
        out.ni[i] = si;
    }
    F4 q = in.dr[0] * out.nr[0];
    q = f4_mul_add(q, in.di[0], out.ni[0]);
    #pragma GCC unroll 4
    for (int m = 1; m < kMics; ++m) q = f4_mul_add(f4_mul_add(q, in.dr[m], out.nr[m]), in.di[m], out.ni[m]);
    out.q = q;
}

// W[m] = conj(n_m / q) = conj(n_m) / q with q real, and d / 4 (stored
// conjugated, like every weight) where the factorisation broke down: a pivot
// not above the floor, or any pivot, q or weight not finite (NaN fails
// every comparison).
void store_weights(const SolveInput<float>& in, const SolveResult<float>& r, Complex* weights) {
    bool sound = r.q > 0.0f && r.q <= FLT_MAX;
    for (int j = 0; j < kMics; ++j) sound = sound && r.pivot[j] > kPivotFloor && r.pivot[j] <= FLT_MAX;
    const float inv_q = 1.0f / r.q;
    Complex w[kMics];
    for (int m = 0; m < kMics; ++m) {
        w[m] = {r.nr[m] * inv_q, -(r.ni[m] * inv_q)};
        sound = sound && std::isfinite(w[m].re) && std::isfinite(w[m].im);
    }
    for (int m = 0; m < kMics; ++m) {
        weights[m] = sound ? w[m] : Complex{in.dr[m] * kDelayAndSumWeight, -(in.di[m] * kDelayAndSumWeight)};
    }
}

// The loading on the diagonal of four bins' copies of R: in double
// precision, or on the fast path in single.
template <bool kFast>
void add_loading(SolveInput<F4>& in, double loading) {
    #pragma GCC unroll 4
    for (int i = 0; i < kMics; ++i) {
        F4& diag = in.ar[i * (kMics + 1)];
        if constexpr (kFast) {
            diag = diag + f4_splat(static_cast<float>(loading));
        } else {
            diag = f4_add_double(diag, loading);
        }
    }
}

// The steering vectors of four bins, two complex entries of each per load,
// turned into lanes by transposing.
void steering_lanes(const Complex* const d[4], SolveInput<F4>& in) {
#pragma GCC unroll 2
    for (int m = 0; m < kMics; m += 2) {
        F4 r[4];
        #pragma GCC unroll 4
        for (int l = 0; l < 4; ++l) r[l] = f4_load(&d[l][m].re);
        f4_transpose(r[0], r[1], r[2], r[3]);
        in.dr[m] = r[0];
        in.di[m] = r[1];
        in.dr[m + 1] = r[2];
        in.di[m + 1] = r[3];
    }
}

// The conjugated weights of four bins in lanes, real and imaginary parts.
struct WeightLanes {
    F4 re[kMics], im[kMics];
};

// The solve of four bins from their loaded copies and steering vectors, and
// the weights as store_weights forms them, lane by lane; kFast takes the
// reciprocals of the pivots and of q from the lanes' reciprocal.
//
// weights_of_solve forms the weights from the solve's results; steering(dr,
// di) gives the steering vectors' lanes, which only the fallback reads.
// With kFast, r's and the steering vectors' imaginary parts are those of
// conj(n) and conj(d), as ldl_solve_fast takes and gives them.
template <bool kFast, class Steering>
[[gnu::always_inline]] inline void weights_of_solve(const SolveResult<F4>& r, Steering&& steering, WeightLanes& w) {
    LaneMask sound = f4_within(r.q, 0.0f, FLT_MAX);
    if constexpr (kFast) {
        // The same tests, on all four pivots (and below all eight weights)
        // at once.
        sound = f4_and(sound, f4_all_within(r.pivot, kPivotFloor, FLT_MAX));
    } else {
        #pragma GCC unroll 4
        for (int j = 0; j < kMics; ++j) sound = f4_and(sound, f4_within(r.pivot[j], kPivotFloor, FLT_MAX));
    }
    const F4 inv_q = reciprocal_of<kFast>(r.q);
    F4 wr[kMics], wi[kMics];
    #pragma GCC unroll 4
    for (int m = 0; m < kMics; ++m) {
        wr[m] = r.nr[m] * inv_q;
        if constexpr (kFast) {
            wi[m] = r.ni[m] * inv_q;  // conj(n) / q
        } else {
            wi[m] = -(r.ni[m] * inv_q);
        }
        if constexpr (!kFast) sound = f4_and(sound, f4_and(f4_finite(wr[m]), f4_finite(wi[m])));
    }
    if constexpr (kFast) sound = f4_and(sound, f4_all_finite(wr, wi));
    if constexpr (kFast) {
        // Nearly always every bin of the four is sound: no fallback to form.
        if (f4_every_lane(sound)) {
            #pragma GCC unroll 4
            for (int m = 0; m < kMics; ++m) {
                w.re[m] = wr[m];
                w.im[m] = wi[m];
            }
            return;
        }
    }
    F4 dr[kMics], di[kMics];
    steering(dr, di);
    const F4 das = f4_splat(kDelayAndSumWeight);
    #pragma GCC unroll 4
    for (int m = 0; m < kMics; ++m) {
        w.re[m] = f4_select(sound, wr[m], dr[m] * das);
        if constexpr (kFast) {
            w.im[m] = f4_select(sound, wi[m], di[m] * das);  // conj(d) / 4
        } else {
            w.im[m] = f4_select(sound, wi[m], -(di[m] * das));
        }
    }
}
template <bool kFast>
[[gnu::always_inline]] inline void solve_lanes(const SolveInput<F4>& in, WeightLanes& w) {
    SolveResult<F4> r;
    if constexpr (kFast) {
        ldl_solve_fast(in, r);
    } else {
        ldl_solve(in, r);
    }
    weights_of_solve<kFast>(
        r,
        [&](F4 (&dr)[kMics], F4 (&di)[kMics]) {
            #pragma GCC unroll 4
            for (int m = 0; m < kMics; ++m) {
                dr[m] = in.dr[m];
                di[m] = in.di[m];
            }
        },
        w);
}

// The weights of four bins from lanes into each bin's row, by transposing.
void store_weight_lanes(const WeightLanes& w, Complex* const weights[4]) {
    #pragma GCC unroll 2
    for (int m = 0; m < kMics; m += 2) {
        F4 out[4] = {w.re[m], w.im[m], w.re[m + 1], w.im[m + 1]};
        f4_transpose(out[0], out[1], out[2], out[3]);
        #pragma GCC unroll 4
        for (int l = 0; l < 4; ++l) f4_store(&weights[l][m].re, out[l]);
    }
}

// The four-bin solve from four per-bin matrices; kFast adds the loading in
// single precision and takes the reciprocals from the lanes' reciprocal.
template <bool kFast>
void mvdr_bins4(const CMat4* const noise_cov[4], const Complex* const d[4], Complex* const weights[4],
                double loading) {
    // The loaded copy, two complex entries of each bin per load, turned into
    // lanes by transposing. Only the pairs that hold the lower triangle are
    // read (the two pairs 2-3 and 6-7 lie above the diagonal); the rest of
    // the input stays unset and unread.
    SolveInput<F4> in;
    constexpr int kLowerPairs[] = {0, 4, 8, 10, 12, 14};
#pragma GCC unroll 6
    for (const int e : kLowerPairs) {
        F4 r[4];
        #pragma GCC unroll 4
        for (int l = 0; l < 4; ++l) r[l] = f4_load(&noise_cov[l]->e[e].re);
        f4_transpose(r[0], r[1], r[2], r[3]);
        in.ar[e] = r[0];
        in.ai[e] = r[1];
        in.ar[e + 1] = r[2];
        in.ai[e + 1] = r[3];
    }
    add_loading<kFast>(in, loading);
    steering_lanes(d, in);
    if constexpr (kFast) {
        #pragma GCC unroll 4
        for (int m = 0; m < kMics; ++m) in.di[m] = -in.di[m];
    }
    WeightLanes w;
    solve_lanes<kFast>(in, w);
    store_weight_lanes(w, weights);
}

// The conjugated steering vectors of four bins from their group in the
// beam state's layout (see bf_set_steering): one load each.
void steering_lanes_of_group(const float* lanes, SolveInput<F4>& in) {
    #pragma GCC unroll 4
    for (int m = 0; m < kMics; ++m) {
        in.dr[m] = f4_load(lanes + 8 * m);
        in.di[m] = f4_load(lanes + 8 * m + 4);
    }
}

// A group of the steering layout for four bins' steering vectors d[l].
void steering_group_of(const Complex* const d[4], float* lanes) {
    for (int m = 0; m < kMics; ++m) {
        for (int l = 0; l < 4; ++l) {
            lanes[8 * m + l] = d[l][m].re;
            lanes[8 * m + 4 + l] = -d[l][m].im;
        }
    }
}

// The weights of four bins into their rows, by two zips of each pair of
// parts and two interleaving stores.
void store_weight_lanes_to_floats(const WeightLanes& w, float* rows) {
    F4 a[4], b[4];
    f4_zip(w.re[0], w.re[2], a[0], b[0]);
    f4_zip(w.im[0], w.im[2], a[1], b[1]);
    f4_zip(w.re[1], w.re[3], a[2], b[2]);
    f4_zip(w.im[1], w.im[3], a[3], b[3]);
    f4_store_transposed(rows, a);
    f4_store_transposed(rows + 4 * kMics, b);
}

// The portable fast solve of one group of R's lanes (see covariance.h) and
// four conjugated steering vectors in the beam state's layout (see
// bf_set_steering), the weights into the four bins' rows.
void solve_group_portable(const float* r, const float* steering, float loading, float* rows) {
    F4 lanes_of_r[kCovGroupVectors];
    #pragma GCC unroll 4
    for (int b = 0; b < 4; ++b) {
        F4 block[4];
        f4_load_transposed(r + 16 * b, block);
        #pragma GCC unroll 4
        for (int e = 0; e < 4; ++e) lanes_of_r[4 * b + e] = block[e];
    }
    SolveInput<F4> in;
    #pragma GCC unroll 4
    for (int i = 0; i < kMics; ++i) {
        in.ar[i * (kMics + 1)] = lanes_of_r[bf_cov_lane_vector(i, i)] + f4_splat(loading);
        #pragma GCC unroll 4
        for (int j = 0; j < i; ++j) {
            in.ar[i * kMics + j] = lanes_of_r[bf_cov_lane_vector(i, j)];
            in.ai[i * kMics + j] = lanes_of_r[bf_cov_lane_vector(i, j) + 1];
        }
    }
    steering_lanes_of_group(steering, in);
    WeightLanes w;
    solve_lanes<true>(in, w);
    store_weight_lanes_to_floats(w, rows);
}

#if defined(OVU_LANES_NEON) && defined(__arm__) && !defined(__aarch64__)
#define OVU_SOLVE_NEON_CORE 1

// What the NEON core of the fast solve reads and writes, at the offsets its
// code names: L's first column, the first three pivots' reciprocals
// (which become D_3 / D_i), the pivots, and the loading in every lane.
struct alignas(16) NeonSolveWork {
    F4 l_column[6];  // L_10, L_20, L_30: real, imaginary
    F4 inv_pivot[kMics];  // the last unused
    F4 pivot[kMics];
    F4 pivot_floor, greatest_finite;  // kPivotFloor, FLT_MAX
    F4 loading;
};
static_assert(offsetof(NeonSolveWork, inv_pivot) == 96 && offsetof(NeonSolveWork, pivot) == 160 &&
              offsetof(NeonSolveWork, pivot_floor) == 224 && offsetof(NeonSolveWork, loading) == 256);

// ldl_solve_fast for one group of R's lanes (see covariance.h) and four
// conjugated steering vectors in the beam state's layout (see
// bf_set_steering), and the weights as solve_lanes<true> forms them
// where every bin of the four is sound, with the registers allocated by
// hand: the same operations in the same order, so the same results to the
// bit. Row by row as ldl_solve_fast; L_21, L_31 and L_32 stay in registers
// throughout, L's first column and the reciprocals go to work by multiple
// stores and come back by multiple loads, and the steering vectors are read
// twice (for the forward substitution and for q) instead of being held.
// The weights are stored in any case; the result is all ones when every
// bin passed solve_lanes' tests and zero otherwise (where a bin did not, the
// caller solves again by the portable code, which gives the same n, q and
// pivots). The tests are solve_lanes' in other terms: the least and
// greatest pivot's bit patterns, q's with the greatest, and each weight
// finite as its product by zero is zero.
//
// r, d and weights (the four bins' rows) are left at the next group's.
[[gnu::always_inline]] inline uint32_t ldl_solve_neon(const float*& r, const float*& d, NeonSolveWork& work,
                                                      float*& weights) {
    NeonSolveWork* w = &work;
    uintptr_t t, p;
    uint32_t sound;
    asm volatile(
        // Row 0: q4..q7 the loaded diagonal, q0 = 1 / D_0.
        "vldr d30, [%[w], #256]\n\t"
        "vldr d31, [%[w], #264]\n\t"
        "vld4.32 {d8, d10, d12, d14}, [%[r]]!\n\t"
        "vld4.32 {d9, d11, d13, d15}, [%[r]]!\n\t"
        "vadd.f32 q4, q4, q15\n\t"
        "vadd.f32 q5, q5, q15\n\t"
        "vadd.f32 q6, q6, q15\n\t"
        "vadd.f32 q7, q7, q15\n\t"
        OVU_NEON_RECIPROCAL("q0", "q4", "q1")
        // Row 1: q8, q9 = R_10, q10, q11 = R_20; q12, q13 = L_10; q1 = 1 / D_1.
        "vld4.32 {d16, d18, d20, d22}, [%[r]]!\n\t"
        "vld4.32 {d17, d19, d21, d23}, [%[r]]!\n\t"
        "vmul.f32 q12, q8, q0\n\t"
        "vmul.f32 q13, q9, q0\n\t"
        "vmls.f32 q5, q12, q8\n\t"
        "vmls.f32 q5, q13, q9\n\t"
        OVU_NEON_RECIPROCAL("q1", "q5", "q2")
        // Row 2: q14, q15 = L_20; L_10 and L_20 to work, D_0 and D_1 too.
        "vmul.f32 q14, q10, q0\n\t"
        "vmul.f32 q15, q11, q0\n\t"
        "vstmia %[w], {d24-d31}\n\t"
        "add %[p], %[w], #160\n\t"
        "vstmia %[p]!, {d8-d11}\n\t"
        // q2, q3 = R_21 becoming (L D)_21, q4, q5 = R_30; q8, q9 = L_21.
        "vld4.32 {d4, d6, d8, d10}, [%[r]]!\n\t"
        "vld4.32 {d5, d7, d9, d11}, [%[r]]!\n\t"
        "vmls.f32 q2, q10, q12\n\t"
        "vmls.f32 q2, q11, q13\n\t"
        "vmls.f32 q3, q11, q12\n\t"
        "vmla.f32 q3, q10, q13\n\t"
        "vmul.f32 q8, q2, q1\n\t"
        "vmul.f32 q9, q3, q1\n\t"
        "vmls.f32 q6, q14, q10\n\t"
        "vmls.f32 q6, q15, q11\n\t"
        "vmls.f32 q6, q8, q2\n\t"
        "vmls.f32 q6, q9, q3\n\t"
        OVU_NEON_RECIPROCAL("q2", "q6", "q3")
        "vstmia %[p]!, {d12-d13}\n\t"
        // Row 3: q10, q11 = L_30, to work with the reciprocals so far.
        "vmul.f32 q10, q4, q0\n\t"
        "vmul.f32 q11, q5, q0\n\t"
        "vmls.f32 q7, q10, q4\n\t"
        "vmls.f32 q7, q11, q5\n\t"
        "add %[t], %[w], #64\n\t"
        "vstmia %[t]!, {d20-d23}\n\t"
        "vstmia %[t], {d0-d5}\n\t"
        // q0, q1 = R_31 becoming (L D)_31, q2, q3 = R_32 becoming (L D)_32;
        // q10, q11 = 1 / D_1, 1 / D_2; q12, q13 = L_31, q14, q15 = L_32.
        "vld4.32 {d0, d2, d4, d6}, [%[r]]!\n\t"
        "vld4.32 {d1, d3, d5, d7}, [%[r]]!\n\t"
        "add %[t], %[w], #112\n\t"
        "vldmia %[t], {d20-d23}\n\t"
        "vmls.f32 q0, q4, q12\n\t"
        "vmls.f32 q0, q5, q13\n\t"
        "vmls.f32 q1, q5, q12\n\t"
        "vmla.f32 q1, q4, q13\n\t"
        "vmul.f32 q12, q0, q10\n\t"
        "vmul.f32 q13, q1, q10\n\t"
        "vmls.f32 q7, q12, q0\n\t"
        "vmls.f32 q7, q13, q1\n\t"
        "vmls.f32 q2, q4, q14\n\t"
        "vmls.f32 q2, q5, q15\n\t"
        "vmls.f32 q3, q5, q14\n\t"
        "vmla.f32 q3, q4, q15\n\t"
        "vmls.f32 q2, q0, q8\n\t"
        "vmls.f32 q2, q1, q9\n\t"
        "vmls.f32 q3, q1, q8\n\t"
        "vmla.f32 q3, q0, q9\n\t"
        "vmul.f32 q14, q2, q11\n\t"
        "vmul.f32 q15, q3, q11\n\t"
        "vmls.f32 q7, q14, q2\n\t"
        "vmls.f32 q7, q15, q3\n\t"
        // The factors D_3 / D_i over the reciprocals in work.
        "add %[t], %[w], #96\n\t"
        "vldmia %[t], {d0-d1}\n\t"
        "vmul.f32 q0, q7, q0\n\t"
        "vmul.f32 q1, q7, q10\n\t"
        "vmul.f32 q2, q7, q11\n\t"
        "vstmia %[t], {d0-d5}\n\t"
        "vstmia %[p], {d14-d15}\n\t"
        // L y = d for conj(y) from conj(d): q4, q5 = y_0; q6, q7 becoming
        // y_1; q0, q1 and q2, q3 likewise for microphones 2 and 3.
        "vld1.32 {d8-d11}, [%[d]]!\n\t"
        "vld1.32 {d12-d15}, [%[d]]!\n\t"
        "vld1.32 {d0-d3}, [%[d]]!\n\t"
        "vld1.32 {d4-d7}, [%[d]]!\n\t"
        "vldmia %[w], {d20-d23}\n\t"
        "vmls.f32 q6, q10, q4\n\t"
        "vmls.f32 q6, q11, q5\n\t"
        "vmls.f32 q7, q10, q5\n\t"
        "vmla.f32 q7, q11, q4\n\t"
        "add %[t], %[w], #32\n\t"
        "vldmia %[t]!, {d20-d23}\n\t"
        "vmls.f32 q0, q10, q4\n\t"
        "vmls.f32 q0, q11, q5\n\t"
        "vmls.f32 q1, q10, q5\n\t"
        "vmla.f32 q1, q11, q4\n\t"
        "vmls.f32 q0, q8, q6\n\t"
        "vmls.f32 q0, q9, q7\n\t"
        "vmls.f32 q1, q8, q7\n\t"
        "vmla.f32 q1, q9, q6\n\t"
        "vldmia %[t], {d20-d23}\n\t"
        "vmls.f32 q2, q10, q4\n\t"
        "vmls.f32 q2, q11, q5\n\t"
        "vmls.f32 q3, q10, q5\n\t"
        "vmla.f32 q3, q11, q4\n\t"
        "vmls.f32 q2, q12, q6\n\t"
        "vmls.f32 q2, q13, q7\n\t"
        "vmls.f32 q3, q12, q7\n\t"
        "vmla.f32 q3, q13, q6\n\t"
        "vmls.f32 q2, q14, q0\n\t"
        "vmls.f32 q2, q15, q1\n\t"
        "vmls.f32 q3, q14, q1\n\t"
        "vmla.f32 q3, q15, q0\n\t"
        // L^H n = D^-1 y scaled by D_3: n_3 = y_3, then each n_i over its
        // y_i.
        "add %[t], %[w], #128\n\t"
        "vldmia %[t], {d20-d21}\n\t"
        "vmul.f32 q0, q0, q10\n\t"
        "vmul.f32 q1, q1, q10\n\t"
        "vmls.f32 q0, q14, q2\n\t"
        "vmla.f32 q0, q15, q3\n\t"
        "vmls.f32 q1, q14, q3\n\t"
        "vmls.f32 q1, q15, q2\n\t"
        "vldmdb %[t]!, {d20-d23}\n\t"
        "vmul.f32 q6, q6, q11\n\t"
        "vmul.f32 q7, q7, q11\n\t"
        "vmls.f32 q6, q8, q0\n\t"
        "vmla.f32 q6, q9, q1\n\t"
        "vmls.f32 q7, q8, q1\n\t"
        "vmls.f32 q7, q9, q0\n\t"
        "vmls.f32 q6, q12, q2\n\t"
        "vmla.f32 q6, q13, q3\n\t"
        "vmls.f32 q7, q12, q3\n\t"
        "vmls.f32 q7, q13, q2\n\t"
        "vmul.f32 q4, q4, q10\n\t"
        "vmul.f32 q5, q5, q10\n\t"
        "vldmia %[w], {d16-d27}\n\t"
        "vmls.f32 q4, q8, q6\n\t"
        "vmla.f32 q4, q9, q7\n\t"
        "vmls.f32 q5, q8, q7\n\t"
        "vmls.f32 q5, q9, q6\n\t"
        "vmls.f32 q4, q10, q0\n\t"
        "vmla.f32 q4, q11, q1\n\t"
        "vmls.f32 q5, q10, q1\n\t"
        "vmls.f32 q5, q11, q0\n\t"
        "vmls.f32 q4, q12, q2\n\t"
        "vmla.f32 q4, q13, q3\n\t"
        "vmls.f32 q5, q12, q3\n\t"
        "vmls.f32 q5, q13, q2\n\t"
        // q = d^H n with d read again.
        "add %[t], %[w], #160\n\t"
        "sub %[d], %[d], #128\n\t"
        "vld1.32 {d16-d19}, [%[d]]!\n\t"
        "vld1.32 {d20-d23}, [%[d]]!\n\t"
        "vld1.32 {d24-d27}, [%[d]]!\n\t"
        "vld1.32 {d28-d31}, [%[d]]!\n\t"
        "vmul.f32 q8, q8, q4\n\t"
        "vmla.f32 q8, q9, q5\n\t"
        "vmla.f32 q8, q10, q6\n\t"
        "vmla.f32 q8, q11, q7\n\t"
        "vmla.f32 q8, q12, q0\n\t"
        "vmla.f32 q8, q13, q1\n\t"
        "vmla.f32 q8, q14, q2\n\t"
        "vmla.f32 q8, q15, q3\n\t"
        // q9 = 1 / q; the weights conj(n) / q in q4..q7, q0..q3.
        OVU_NEON_RECIPROCAL("q9", "q8", "q10")
        "vmul.f32 q4, q4, q9\n\t"
        "vmul.f32 q5, q5, q9\n\t"
        "vmul.f32 q6, q6, q9\n\t"
        "vmul.f32 q7, q7, q9\n\t"
        "vmul.f32 q0, q0, q9\n\t"
        "vmul.f32 q1, q1, q9\n\t"
        "vmul.f32 q2, q2, q9\n\t"
        "vmul.f32 q3, q3, q9\n\t"
        // The tests: q15 the least pivot, q11 the greatest of the pivots
        // and q, q9 the floor, q10 FLT_MAX, q14 the weights by zero.
        "vldmia %[t]!, {d22-d29}\n\t"
        "vmin.s32 q15, q11, q12\n\t"
        "vmax.s32 q11, q11, q12\n\t"
        "vmin.s32 q12, q13, q14\n\t"
        "vmax.s32 q13, q13, q14\n\t"
        "vmin.s32 q15, q15, q12\n\t"
        "vmax.s32 q11, q11, q13\n\t"
        "vmax.s32 q11, q11, q8\n\t"
        "vldmia %[t], {d18-d21}\n\t"
        "vcgt.s32 q15, q15, q9\n\t"
        "vcge.s32 q11, q10, q11\n\t"
        "vcgt.s32 q12, q8, #0\n\t"
        "vmov.i32 q13, #0\n\t"
        "vmul.f32 q14, q4, q13\n\t"
        "vmla.f32 q14, q5, q13\n\t"
        "vmla.f32 q14, q6, q13\n\t"
        "vmla.f32 q14, q7, q13\n\t"
        "vmla.f32 q14, q0, q13\n\t"
        "vmla.f32 q14, q1, q13\n\t"
        "vmla.f32 q14, q2, q13\n\t"
        "vmla.f32 q14, q3, q13\n\t"
        "vceq.f32 q14, q14, #0\n\t"
        "vand q15, q15, q11\n\t"
        "vand q12, q12, q14\n\t"
        "vand q15, q15, q12\n\t"
        "vpmin.u32 d30, d30, d31\n\t"
        "vpmin.u32 d30, d30, d30\n\t"
        "vmov.32 %[sound], d30[0]\n\t"
        // The weights into the four bins' rows, as store_weight_lanes_to_floats.
        "vzip.32 q4, q0\n\t"
        "vzip.32 q5, q1\n\t"
        "vzip.32 q6, q2\n\t"
        "vzip.32 q7, q3\n\t"
        "vst4.32 {d8, d10, d12, d14}, [%[wt]]!\n\t"
        "vst4.32 {d9, d11, d13, d15}, [%[wt]]!\n\t"
        "vst4.32 {d0, d2, d4, d6}, [%[wt]]!\n\t"
        "vst4.32 {d1, d3, d5, d7}, [%[wt]]!\n\t"
        : [r] "+r"(r), [d] "+r"(d), [wt] "+r"(weights), [t] "=&r"(t), [p] "=&r"(p), [sound] "=&r"(sound)
        : [w] "r"(w)
        : "memory", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13", "d14",
          "d15", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "d28", "d29",
          "d30", "d31");
    return sound;
}

// The work of the NEON core, with its constants.
NeonSolveWork neon_solve_work(float loading) {
    NeonSolveWork work;
    work.loading = f4_splat(loading);
    work.pivot_floor = f4_splat(kPivotFloor);
    work.greatest_finite = f4_splat(FLT_MAX);
    return work;
}
#endif

// The steering group of the last group of R's lanes: bin 256, which keeps
// its row, in every lane.
void last_steering_group(const BeamState& beam, float* lanes) {
    const Complex* const d = beam.steering[kBins - 1];
    const Complex* const rows[4] = {d, d, d, d};
    steering_group_of(rows, lanes);
}

// The fast solve of every bin from R in the covariance stage's lanes (see
// covariance.h) and the steering vectors in the beam state's (see
// bf_set_steering): each entry of four bins is one load, with nothing to
// transpose. The last group is bin 256 in every lane; only its first lane's
// weights are kept.
[[maybe_unused]] void compute_weights_from_lanes(BeamState& beam, const float* lanes) {
    static_assert(kCovGroups == kSteeringLaneGroups + 1, "the last group of R's lanes is bin 256's alone");
    const float loading = static_cast<float>(beam.diagonal_loading);
    alignas(16) float last_steering[kSteeringGroupFloats];
    last_steering_group(beam, last_steering);
#if defined(OVU_SOLVE_NEON_CORE)
    // Every group through the NEON core; where some bin of some group failed
    // the tests (a covariance that is not finite, or degenerate), every
    // group again by the portable fast solve, which gives the same weights
    // where the core's were sound and the fallback's where they were not.
    NeonSolveWork work = neon_solve_work(loading);
    const float* r = lanes;
    const float* d = &beam.steering[0][0].re;
    float* rows = &beam.weights[0][0].re;
    uint32_t sound = ~0u;
    for (int g = 0; g < kSteeringLaneGroups; ++g) sound &= ldl_solve_neon(r, d, work, rows);
    Complex last_weights[4][kMics];
    const float* last_d = last_steering;
    float* last_rows = &last_weights[0][0].re;
    sound &= ldl_solve_neon(r, last_d, work, last_rows);
    if (sound == 0) {
        for (int g = 0; g < kSteeringLaneGroups; ++g)
            solve_group_portable(lanes + g * kCovGroupFloats, &beam.steering[4 * g][0].re, loading,
                                 &beam.weights[4 * g][0].re);
        solve_group_portable(lanes + kSteeringLaneGroups * kCovGroupFloats, last_steering, loading,
                             &last_weights[0][0].re);
    }
    std::memcpy(beam.weights[kBins - 1], last_weights[0], sizeof last_weights[0]);
#else
    for (int g = 0; g < kSteeringLaneGroups; ++g)
        solve_group_portable(lanes + g * kCovGroupFloats, &beam.steering[4 * g][0].re, loading,
                             &beam.weights[4 * g][0].re);
    Complex last_weights[4][kMics];
    solve_group_portable(lanes + kSteeringLaneGroups * kCovGroupFloats, last_steering, loading,
                         &last_weights[0][0].re);
    std::memcpy(beam.weights[kBins - 1], last_weights[0], sizeof last_weights[0]);
#endif
}

}  // namespace

void bf_mvdr_bins4(const CMat4* const noise_cov[4], const Complex* const d[4], Complex* const weights[4],
                   double loading) {
    mvdr_bins4<false>(noise_cov, d, weights, loading);
}

void bf_mvdr_bins4_fast(const CMat4* const noise_cov[4], const Complex* const d[4], Complex* const weights[4],
                        double loading) {
#if defined(OVU_SOLVE_NEON_CORE)
    // The four matrices in the covariance stage's lanes and the steering
    // vectors in the beam state's, as the driver's solve reads them.
    float lanes[kCovGroupFloats] = {};
    float steering[kSteeringGroupFloats];
    steering_group_of(d, steering);
    for (int l = 0; l < 4; ++l) {
        for (int i = 0; i < kMics; ++i) {
            for (int j = 0; j <= i; ++j) {
                const Complex e = noise_cov[l]->e[i * kMics + j];
                const int v = bf_cov_lane_vector(i, j);
                lanes[bf_cov_lane_offset(v, l)] = e.re;
                if (i != j) lanes[bf_cov_lane_offset(v + 1, l)] = e.im;
            }
        }
    }
    NeonSolveWork work = neon_solve_work(static_cast<float>(loading));
    Complex w[4][kMics];
    const float* r = lanes;
    const float* dp = steering;
    float* rows = &w[0][0].re;
    if (ldl_solve_neon(r, dp, work, rows) == 0)
        solve_group_portable(lanes, steering, static_cast<float>(loading), &w[0][0].re);
    for (int l = 0; l < 4; ++l) std::memcpy(weights[l], w[l], sizeof w[l]);
#else
    mvdr_bins4<true>(noise_cov, d, weights, loading);
#endif
}

void bf_mvdr_bins4_fast_portable(const CMat4* const noise_cov[4], const Complex* const d[4],
                                 Complex* const weights[4], double loading) {
    mvdr_bins4<true>(noise_cov, d, weights, loading);
}

bool bf_fast_solve_has_neon_core() {
#if defined(OVU_SOLVE_NEON_CORE)
    return true;
#else
    return false;
#endif
}

void bf_mvdr_bin(const CMat4* noise_cov, const Complex* d, Complex* weights, double loading) {
    SolveInput<float> in;
    for (int e = 0; e < kMics * kMics; ++e) {
        in.ar[e] = noise_cov->e[e].re;
        in.ai[e] = noise_cov->e[e].im;
    }
    for (int i = 0; i < kMics; ++i) {
        float& diag = in.ar[i * (kMics + 1)];
        diag = static_cast<float>(static_cast<double>(diag) + loading);
    }
    for (int m = 0; m < kMics; ++m) {
        in.dr[m] = d[m].re;
        in.di[m] = d[m].im;
    }
    SolveResult<float> r;
    ldl_solve(in, r);
    store_weights(in, r, weights);
}

void bf_compute_weights(BeamState& beam, const SteeringGeometry& geometry, std::span<const CMat4, kBins> noise_cov) {
    if (beam.steering_valid != 1) {
        bf_set_steering(beam, geometry);
        beam.steering_valid = 1;
    }
#if OVU_FAST_PATHS
    compute_weights_from_lanes(beam, &noise_cov[0].e[0].re);
#else
    // Four bins at a time; the last group is bins 253 to 256, so the three
    // bins it shares with the group before are solved twice, alike.
    for (int k0 = 0; k0 < kBins; k0 += 4) {
        const int k = k0 + 4 <= kBins ? k0 : kBins - 4;
        const CMat4* const cov[4] = {&noise_cov[k], &noise_cov[k + 1], &noise_cov[k + 2], &noise_cov[k + 3]};
        const Complex* const d[4] = {beam.steering[k], beam.steering[k + 1], beam.steering[k + 2],
                                     beam.steering[k + 3]};
        Complex* const w[4] = {beam.weights[k], beam.weights[k + 1], beam.weights[k + 2], beam.weights[k + 3]};
        bf_mvdr_bins4(cov, d, w, beam.diagonal_loading);
    }
#endif
}

}  // namespace ovu
