// The gain's E1 factor e^(E1(v) / 2) in four lanes, for the fast paths.
#pragma once

#include <cstddef>
#include <iterator>

#include "kernels/lane_math.h"
#include "kernels/lanes.h"

namespace ovu {

// e^(E1(v) / 2) in each lane for 0 < v <= 5: the factor of the gain,
// without E1 itself, for the fast paths. E1(v) = -gamma - ln v + Ein(v)
// with Ein(v) = sum over k >= 1 of (-1)^(k+1) v^k / (k k!), an entire
// function, so e^(E1 / 2) = e^(-gamma / 2) v^(-1/2) e^(Ein(v) / 2); the last
// factor, smooth and from 1 to 3 over [0, 5], is a degree-7 polynomial
// (a minimax fit of relative error: below 8e-7 in single precision, 1e-6
// with the inverse square root's; the gain's output does not tell it from
// the degree-9 fit it replaces). v below the smallest normal float is taken as that,
// above 5 as 5.
namespace e1_factor {
inline constexpr float kHalfEin[] = {-1.73780688e-06f, 4.89441263e-05f, -0.000596740341f, 0.00401257211f,
                                     -0.0143231843f,   0.000176184752f, 0.49997282f,    1.00000072f};  // highest power first
inline constexpr float kHalfGammaExp = 0.749306f;  // e^(-gamma / 2)
inline constexpr float kSmallestV = 1.17549435e-38f;
inline constexpr float kLargestV = 5.0f;
}  // namespace e1_factor

// Its constants as vectors, made once before a loop and held there by
// f4_opaque (e1_factor_constants), and the factor from them.
// The polynomial's coefficients are held times e^(-gamma / 2), each product
// rounded once, which spares the multiplication of every factor by it.
struct E1FactorConstants {
    F4 smallest_v, largest_v;
    F4 half_ein[std::size(e1_factor::kHalfEin)];
};

[[gnu::always_inline]] inline E1FactorConstants e1_factor_constants() {
    using namespace e1_factor;
    E1FactorConstants c;
    c.smallest_v = f4_opaque(f4_splat(kSmallestV));
    c.largest_v = f4_opaque(f4_splat(kLargestV));
#pragma GCC unroll 8
    for (size_t i = 0; i < std::size(kHalfEin); ++i) c.half_ein[i] = f4_opaque(f4_splat(kHalfEin[i] * kHalfGammaExp));
    return c;
}

// The factor for v in [kSmallestV, kLargestV], where the clamps below do
// not act; lanes outside give values to be replaced (infinite or NaN).
[[gnu::always_inline]] inline F4 f4_exp_half_e1_in_range(F4 v, const E1FactorConstants& c) {
    F4 h = c.half_ein[0];
#pragma GCC unroll 7
    for (size_t i = 1; i < std::size(c.half_ein); ++i) h = f4_mul_add_fast(c.half_ein[i], h, v);
    return f4_rsqrt(v) * h;
}

[[gnu::always_inline]] inline F4 f4_exp_half_e1_fast(F4 v, const E1FactorConstants& c) {
    return f4_exp_half_e1_in_range(f4_min_fast(f4_max_fast(v, c.smallest_v), c.largest_v), c);
}

inline F4 f4_exp_half_e1_fast(F4 v) { return f4_exp_half_e1_fast(v, e1_factor_constants()); }

}  // namespace ovu
