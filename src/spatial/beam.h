// Beam output: Y_k = sum over m of W_k[m] X_{k,m}, with W holding the
// conjugated MVDR weights.
#pragma once

namespace ovu {

struct BfState;

void bf_apply_weights(BfState* state);

}  // namespace ovu
