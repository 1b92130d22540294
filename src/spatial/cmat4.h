// 4 x 4 complex matrices built from real 4 x 4 operations.
#pragma once

#include "common/constants.h"

namespace ovu {

// c = a * b. c may not alias a or b.
void cmat4_mul(const CMat4* a, const CMat4* b, CMat4* c);

// out = m^-1 by (A + jB)^-1 = X - j X B A^-1 with X = (A + B A^-1 B)^-1,
// valid when the real part A is invertible (m Hermitian positive definite).
void cmat4_inv(const CMat4* m, CMat4* out);

}  // namespace ovu
