// The MVDR weight solve's kernels: n = R'^-1 d by the factorisation R' =
// L D L^H and substitution, q = d^H n and the weights conj(n) / q, for one
// bin, four bins side by side with the same operations, and the fast solve
// of a group of R's lanes.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/kernels.h"
#include "kernels/lanes.h"

#if OVU_ARM32_ASM
#include <cstddef>
#endif

namespace ovu::kernels {
namespace {

constexpr int kWeightGroupFloats = 4 * kMics * 2;  // four bins' conjugated weights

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
                sr = f4_mul_sub_fast(f4_mul_sub_fast(sr, cr[k], lr[j][k]), ci[k], li[j][k]);
                si = f4_mul_add_fast(f4_mul_sub_fast(si, ci[k], lr[j][k]), cr[k], li[j][k]);
            }
            cr[j] = sr;
            ci[j] = si;
            lr[i][j] = sr * inv_pivot[j];
            li[i][j] = si * inv_pivot[j];
        }
        // D_i = R'_ii - sum over k < i of |L_ik|^2 D_k.
        F4 di = in.ar[i * kMics + i];
        #pragma GCC unroll 4
        for (int k = 0; k < i; ++k) di = f4_mul_sub_fast(f4_mul_sub_fast(di, lr[i][k], cr[k]), li[i][k], ci[k]);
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
            sr = f4_mul_sub_fast(f4_mul_sub_fast(sr, lr[i][k], yr[k]), li[i][k], yi[k]);
            si = f4_mul_add_fast(f4_mul_sub_fast(si, lr[i][k], yi[k]), li[i][k], yr[k]);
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
            sr = f4_mul_add_fast(f4_mul_sub_fast(sr, lr[k][i], out.nr[k]), li[k][i], out.ni[k]);
            si = f4_mul_sub_fast(f4_mul_sub_fast(si, lr[k][i], out.ni[k]), li[k][i], out.nr[k]);
        }
        out.nr[i] = sr;
        out.ni[i] = si;
    }
    F4 q = in.dr[0] * out.nr[0];
    q = f4_mul_add_fast(q, in.di[0], out.ni[0]);
    #pragma GCC unroll 4
    for (int m = 1; m < kMics; ++m) q = f4_mul_add_fast(f4_mul_add_fast(q, in.dr[m], out.nr[m]), in.di[m], out.ni[m]);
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
void solve_group(const float* r, const float* steering, float loading, float* rows) {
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
        in.ar[i * (kMics + 1)] = lanes_of_r[cov_lane_vector(i, i)] + f4_splat(loading);
        #pragma GCC unroll 4
        for (int j = 0; j < i; ++j) {
            in.ar[i * kMics + j] = lanes_of_r[cov_lane_vector(i, j)];
            in.ai[i * kMics + j] = lanes_of_r[cov_lane_vector(i, j) + 1];
        }
    }
    steering_lanes_of_group(steering, in);
    WeightLanes w;
    solve_lanes<true>(in, w);
    store_weight_lanes_to_floats(w, rows);
}

#if OVU_ARM32_ASM
// What the assembly (arm/solve_neon.S) reads and writes, at the offsets
// its code names: L's first column, the first three pivots' reciprocals
// (which become D_3 / D_i), the pivots, and the constants.
struct alignas(16) ArmSolveWork {
    F4 l_column[6];       // L_10, L_20, L_30: real, imaginary
    F4 inv_pivot[kMics];  // the last unused
    F4 pivot[kMics];
    F4 pivot_floor, greatest_finite;  // kPivotFloor, FLT_MAX
    F4 loading;
};
static_assert(offsetof(ArmSolveWork, inv_pivot) == 96 && offsetof(ArmSolveWork, pivot) == 160 &&
              offsetof(ArmSolveWork, pivot_floor) == 224 && offsetof(ArmSolveWork, loading) == 256);
extern "C" uint32_t ovu_arm_solve_group(const float* r, const float* d, ArmSolveWork* w, float* weights);
#endif

}  // namespace

// A group of the steering layout for four bins' steering vectors d[l].
void steering_group(const Complex* const d[4], float* lanes) {
    for (int m = 0; m < kMics; ++m) {
        for (int l = 0; l < 4; ++l) {
            lanes[8 * m + l] = d[l][m].re;
            lanes[8 * m + 4 + l] = -d[l][m].im;
        }
    }
}

void solve_bin_plain(const CMat4& r, const Complex* d, double loading, Complex* weights) {
    SolveInput<float> in;
    for (int e = 0; e < kMics * kMics; ++e) {
        in.ar[e] = r.e[e].re;
        in.ai[e] = r.e[e].im;
    }
    for (int i = 0; i < kMics; ++i) {
        float& diag = in.ar[i * (kMics + 1)];
        diag = static_cast<float>(static_cast<double>(diag) + loading);
    }
    for (int m = 0; m < kMics; ++m) {
        in.dr[m] = d[m].re;
        in.di[m] = d[m].im;
    }
    SolveResult<float> result;
    ldl_solve(in, result);
    store_weights(in, result, weights);
}

void solve_bins_lanes(const CMat4* const r[4], const Complex* const d[4], double loading, Complex* const weights[4]) {
    mvdr_bins4<false>(r, d, weights, loading);
}

void solve_groups_fast(const float* r, const float* steering, int groups, float loading, float* weights) {
    for (int g = 0; g < groups; ++g) {
        solve_group(r, steering, loading, weights);
        r += kCovGroupFloats;
        steering += kSteeringGroupFloats;
        weights += kWeightGroupFloats;
    }
}

#if OVU_ARM32_ASM
uint32_t solve_groups_asm(const float* r, const float* steering, int groups, float loading, float* weights) {
    ArmSolveWork work;
    work.loading = f4_splat(loading);
    work.pivot_floor = f4_splat(kPivotFloor);
    work.greatest_finite = f4_splat(FLT_MAX);
    uint32_t sound = ~0u;
    for (int g = 0; g < groups; ++g) {
        sound &= ovu_arm_solve_group(r, steering, &work, weights);
        r += kCovGroupFloats;
        steering += kSteeringGroupFloats;
        weights += kWeightGroupFloats;
    }
    return sound;
}
#endif

}  // namespace ovu::kernels
