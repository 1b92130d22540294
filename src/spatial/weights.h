// MVDR weight solve: w = Q d / (d^H Q d), Q the inverse of the diagonally
// loaded noise covariance, d the steering vector. The conjugated weights go
// into beam_weights.
#pragma once

namespace ovu {

struct BfState;

void bf_compute_weights(BfState* state);

}  // namespace ovu
