#include "spatial/weights.h"

#include "bf/bf_state.h"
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

}  // namespace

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
    for (int k = 0; k < kBins; ++k) bf_mvdr_bin(&state->noise_cov[k], state->steering[k], state->beam_weights[k]);
}

}  // namespace ovu
