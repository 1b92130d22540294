#include "spatial/weights.h"

#include "bf/bf_state.h"
#include "spatial/cmat4.h"
#include "spatial/geometry.h"

namespace ovu {
namespace {

// Diagonal loading of the covariance copy that is inverted.
constexpr double kDiagonalLoading = 0.0001;

}  // namespace

void bf_compute_weights(BfState* state) {
    for (int k = 0; k < kBins; ++k) {
        Complex d[kMics];
        bf_steering_vector(state, k, d);

        // d as column 0 of D and d^H as row 0 of E, so that all three
        // products are full 4 x 4 products.
        CMat4 steer_col{}, steer_row{};
        for (int m = 0; m < kMics; ++m) {
            steer_col.e[m * kMics] = d[m];
            steer_row.e[m] = {d[m].re, -d[m].im};
        }

        CMat4 loaded = state->noise_cov[k];
        for (int i = 0; i < kMics; ++i) {
            float& diag = loaded.e[i * kMics + i].re;
            diag = static_cast<float>(static_cast<double>(diag) + kDiagonalLoading);
        }

        CMat4 q_inv, qd, dq, dqd;
        cmat4_inv(&loaded, &q_inv);
        cmat4_mul(&q_inv, &steer_col, &qd);  // column 0: Q d
        cmat4_mul(&steer_row, &q_inv, &dq);  // row 0: d^H Q
        cmat4_mul(&dq, &steer_col, &dqd);    // element (0, 0): d^H Q d

        // W[m] = conj(n_m / q), dividing by the full complex q.
        const Complex q = dqd.e[0];
        const float g = q.im * q.im + q.re * q.re;
        for (int m = 0; m < kMics; ++m) {
            const Complex nm = qd.e[m * kMics];
            state->beam_weights[k][m] = {(q.im * nm.im + q.re * nm.re) / g,
                                         (q.im * nm.re - q.re * nm.im) / g};
        }
    }
}

}  // namespace ovu
