// MVDR weight solve: w = Q d / (d^H Q d), Q the inverse of the diagonally
// loaded noise covariance, d the steering vector. The conjugated weights go
// into beam_weights.
#pragma once

#include "common/constants.h"

namespace ovu {

struct BfState;

void bf_compute_weights(BfState* state);

// The conjugated weights of one bin from its noise covariance R and
// steering vector d: the loaded copy of R is inverted, and of the products
// Q D, E Q and (E Q) D with d padded into the 4 x 4 matrices D (column 0)
// and E (row 0, conjugated) only the entries the weights read are formed.
void bf_mvdr_bin(const CMat4* noise_cov, const Complex* d, Complex* weights);

// The same solve for four bins side by side, one in each lane of the
// four-lane type: lane by lane the same operations in the same order, so the
// weights equal bf_mvdr_bin's to the bit. The frame driver's solve.
void bf_mvdr_bins4(const CMat4* const noise_cov[4], const Complex* const d[4], Complex* const weights[4]);

}  // namespace ovu
