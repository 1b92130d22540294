#include "spatial/weights.h"

#include "bf/bf_state.h"
#include "common/lanes.h"
#include "spatial/cmat4.h"
#include "spatial/geometry.h"

namespace ovu {
namespace {

// Diagonal loading of the covariance copy that is inverted.
constexpr double kDiagonalLoading = 0.0001;

// Sum of four products in the order of the real 4 x 4 product kernel
// (pairwise), so that the entries below match the full products to the bit.
inline float dot4(float a0, float b0, float a1, float b1, float a2, float b2, float a3, float b3) {
    return (a0 * b0 + a1 * b1) + (a2 * b2 + a3 * b3);
}

// ----- four bins side by side -----
//
// The same solve with one bin in each lane. Every entry is formed by the
// operations, in the order, of the one-bin solve above: the 4 x 4 inverse by
// cofactors (each cofactor the sum of three 3 x 3 determinant terms, the
// result divided by the pairwise sum of the first column times the first
// cofactor row), the products as pairwise sums of four products.

using Lanes4x4 = F4[kMics * kMics];  // a real 4 x 4 matrix, row by row

inline F4 det3_term(const Lanes4x4& m, int i1, int i2, int i3, int j1, int j2, int j3) {
    return m[i1 * 4 + j1] * (m[i2 * 4 + j2] * m[i3 * 4 + j3] - m[i2 * 4 + j3] * m[i3 * 4 + j2]);
}

inline F4 cofactor(const Lanes4x4& m, int i, int j) {
    const int i1 = (i + 1) % 4, i2 = (i + 2) % 4, i3 = (i + 3) % 4;
    const int j1 = (j + 1) % 4, j2 = (j + 2) % 4, j3 = (j + 3) % 4;
    return det3_term(m, i1, i2, i3, j1, j2, j3) + det3_term(m, i2, i3, i1, j1, j2, j3) +
           det3_term(m, i3, i1, i2, j1, j2, j3);
}

inline F4 dot4(F4 a0, F4 b0, F4 a1, F4 b1, F4 a2, F4 b2, F4 a3, F4 b3) {
    return (a0 * b0 + a1 * b1) + (a2 * b2 + a3 * b3);
}

void inverse4(const Lanes4x4& m, Lanes4x4& out) {
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            const F4 c = cofactor(m, i, j);
            out[j * 4 + i] = (i + j) % 2 == 0 ? c : -c;
        }
    }
    const F4 det = dot4(m[0], out[0], m[4], out[1], m[8], out[2], m[12], out[3]);
#pragma GCC unroll 16
    for (int e = 0; e < 16; ++e) out[e] = out[e] / det;
}

void product4(const Lanes4x4& a, const Lanes4x4& b, Lanes4x4& c) {
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            c[i * 4 + j] = dot4(a[i * 4], b[j], a[i * 4 + 1], b[4 + j], a[i * 4 + 2], b[8 + j], a[i * 4 + 3], b[12 + j]);
        }
    }
}

}  // namespace

void bf_mvdr_bins4(const CMat4* const noise_cov[4], const Complex* const d[4], Complex* const weights[4]) {
    // The loaded copy, split into its real part A and imaginary part B: two
    // complex entries of each bin per load, turned into lanes by transposing.
    Lanes4x4 a, b;
    for (int e = 0; e < kMics * kMics; e += 2) {
        F4 r[4];
        for (int l = 0; l < 4; ++l) r[l] = f4_load(&noise_cov[l]->e[e].re);
        f4_transpose(r[0], r[1], r[2], r[3]);
        a[e] = r[0];
        b[e] = r[1];
        a[e + 1] = r[2];
        b[e + 1] = r[3];
    }
    for (int i = 0; i < kMics; ++i) a[i * (kMics + 1)] = f4_add_double(a[i * (kMics + 1)], kDiagonalLoading);
    F4 dr[kMics], di[kMics];
    for (int m = 0; m < kMics; m += 2) {
        F4 r[4];
        for (int l = 0; l < 4; ++l) r[l] = f4_load(&d[l][m].re);
        f4_transpose(r[0], r[1], r[2], r[3]);
        dr[m] = r[0];
        di[m] = r[1];
        dr[m + 1] = r[2];
        di[m + 1] = r[3];
    }

    // Q = X - j X T with T = B A^-1 and X = (A + T B)^-1.
    Lanes4x4 a_inv, t, tb, x, xt;
    inverse4(a, a_inv);
    product4(b, a_inv, t);
    product4(t, b, tb);
    for (int e = 0; e < 16; ++e) tb[e] = a[e] + tb[e];
    inverse4(tb, x);
    product4(x, t, xt);
    const Lanes4x4& qr = x;
    Lanes4x4 qi;
    for (int e = 0; e < 16; ++e) qi[e] = -xt[e];

    F4 nr[kMics], ni[kMics];
    for (int i = 0; i < kMics; ++i) {
        const F4* r = &qr[i * 4];
        const F4* s = &qi[i * 4];
        const F4 rr = dot4(r[0], dr[0], r[1], dr[1], r[2], dr[2], r[3], dr[3]);
        const F4 ii = dot4(s[0], di[0], s[1], di[1], s[2], di[2], s[3], di[3]);
        const F4 ri = dot4(r[0], di[0], r[1], di[1], r[2], di[2], r[3], di[3]);
        const F4 ir = dot4(s[0], dr[0], s[1], dr[1], s[2], dr[2], s[3], dr[3]);
        nr[i] = rr - ii;
        ni[i] = ir + ri;
    }
    F4 fr[kMics], fi[kMics];
    const F4 ndi[kMics] = {-di[0], -di[1], -di[2], -di[3]};
    for (int j = 0; j < kMics; ++j) {
        const F4 rr = dot4(dr[0], qr[j], dr[1], qr[4 + j], dr[2], qr[8 + j], dr[3], qr[12 + j]);
        const F4 ii = dot4(ndi[0], qi[j], ndi[1], qi[4 + j], ndi[2], qi[8 + j], ndi[3], qi[12 + j]);
        const F4 ri = dot4(dr[0], qi[j], dr[1], qi[4 + j], dr[2], qi[8 + j], dr[3], qi[12 + j]);
        const F4 ir = dot4(ndi[0], qr[j], ndi[1], qr[4 + j], ndi[2], qr[8 + j], ndi[3], qr[12 + j]);
        fr[j] = rr - ii;
        fi[j] = ir + ri;
    }
    const F4 qd_re = dot4(fr[0], dr[0], fr[1], dr[1], fr[2], dr[2], fr[3], dr[3]) -
                     dot4(fi[0], di[0], fi[1], di[1], fi[2], di[2], fi[3], di[3]);
    const F4 qd_im = dot4(fi[0], dr[0], fi[1], dr[1], fi[2], dr[2], fi[3], dr[3]) +
                     dot4(fr[0], di[0], fr[1], di[1], fr[2], di[2], fr[3], di[3]);

    const F4 g = qd_im * qd_im + qd_re * qd_re;
    for (int m = 0; m < kMics; m += 2) {
        F4 r[4] = {(qd_im * ni[m] + qd_re * nr[m]) / g, (qd_im * nr[m] - qd_re * ni[m]) / g,
                   (qd_im * ni[m + 1] + qd_re * nr[m + 1]) / g, (qd_im * nr[m + 1] - qd_re * ni[m + 1]) / g};
        f4_transpose(r[0], r[1], r[2], r[3]);
        for (int l = 0; l < 4; ++l) f4_store(&weights[l][m].re, r[l]);
    }
}

void bf_mvdr_bin(const CMat4* noise_cov, const Complex* d, Complex* weights) {
    CMat4 loaded = *noise_cov;
    for (int i = 0; i < kMics; ++i) {
        float& diag = loaded.e[i * kMics + i].re;
        diag = static_cast<float>(static_cast<double>(diag) + kDiagonalLoading);
    }
    CMat4 q;
    cmat4_inv(&loaded, &q);
    auto qr = [&](int i, int j) { return q.e[i * kMics + j].re; };
    auto qi = [&](int i, int j) { return q.e[i * kMics + j].im; };

    // The product Q D with d as column 0 of D: its column 0 is n = Q d.
    Complex n[kMics];
    for (int i = 0; i < kMics; ++i) {
        const float rr = dot4(qr(i, 0), d[0].re, qr(i, 1), d[1].re, qr(i, 2), d[2].re, qr(i, 3), d[3].re);
        const float ii = dot4(qi(i, 0), d[0].im, qi(i, 1), d[1].im, qi(i, 2), d[2].im, qi(i, 3), d[3].im);
        const float ri = dot4(qr(i, 0), d[0].im, qr(i, 1), d[1].im, qr(i, 2), d[2].im, qr(i, 3), d[3].im);
        const float ir = dot4(qi(i, 0), d[0].re, qi(i, 1), d[1].re, qi(i, 2), d[2].re, qi(i, 3), d[3].re);
        n[i] = {rr - ii, ir + ri};
    }
    // E Q with d^H as row 0 of E: its row 0 is f = d^H Q.
    Complex f[kMics];
    for (int j = 0; j < kMics; ++j) {
        const float rr = dot4(d[0].re, qr(0, j), d[1].re, qr(1, j), d[2].re, qr(2, j), d[3].re, qr(3, j));
        const float ii = dot4(-d[0].im, qi(0, j), -d[1].im, qi(1, j), -d[2].im, qi(2, j), -d[3].im, qi(3, j));
        const float ri = dot4(d[0].re, qi(0, j), d[1].re, qi(1, j), d[2].re, qi(2, j), d[3].re, qi(3, j));
        const float ir = dot4(-d[0].im, qr(0, j), -d[1].im, qr(1, j), -d[2].im, qr(2, j), -d[3].im, qr(3, j));
        f[j] = {rr - ii, ir + ri};
    }
    // (E Q) D, element (0, 0): q = d^H Q d.
    const Complex qd = {
        dot4(f[0].re, d[0].re, f[1].re, d[1].re, f[2].re, d[2].re, f[3].re, d[3].re) -
            dot4(f[0].im, d[0].im, f[1].im, d[1].im, f[2].im, d[2].im, f[3].im, d[3].im),
        dot4(f[0].im, d[0].re, f[1].im, d[1].re, f[2].im, d[2].re, f[3].im, d[3].re) +
            dot4(f[0].re, d[0].im, f[1].re, d[1].im, f[2].re, d[2].im, f[3].re, d[3].im)};

    // W[m] = conj(n_m / q), dividing by the full complex q.
    const float g = qd.im * qd.im + qd.re * qd.re;
    for (int m = 0; m < kMics; ++m) {
        weights[m] = {(qd.im * n[m].im + qd.re * n[m].re) / g, (qd.im * n[m].re - qd.re * n[m].im) / g};
    }
}

void bf_compute_weights(BfState* state) {
    if (state->steering_valid != 1) {
        for (int k = 0; k < kBins; ++k) bf_steering_vector(state, k, state->steering[k]);
        state->steering_valid = 1;
    }
    // Four bins at a time; the last group is bins 253 to 256, so the three
    // bins it shares with the group before are solved twice, alike.
    for (int k0 = 0; k0 < kBins; k0 += 4) {
        const int k = k0 + 4 <= kBins ? k0 : kBins - 4;
        const CMat4* const cov[4] = {&state->noise_cov[k], &state->noise_cov[k + 1], &state->noise_cov[k + 2],
                                     &state->noise_cov[k + 3]};
        const Complex* const d[4] = {state->steering[k], state->steering[k + 1], state->steering[k + 2],
                                     state->steering[k + 3]};
        Complex* const w[4] = {state->beam_weights[k], state->beam_weights[k + 1], state->beam_weights[k + 2],
                               state->beam_weights[k + 3]};
        bf_mvdr_bins4(cov, d, w);
    }
}

}  // namespace ovu
