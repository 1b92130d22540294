// Numerical functions of the suppressor: the exponential integral, and
// base-10 logarithm, exponential and power over per-bin arrays.
//
// The array functions take the first 4 * floor(n / 4) elements four at a
// time through the single-precision approximations of kernels/lane_math.h
// and hand the 0 to 3 elements left over to the C maths library in double
// precision; with
// n < 4 every element goes to the library. For the 257-bin arrays of the
// suppressor that is bins 0..255 approximated and bin 256 exact. The
// approximations belong to the results: the gains carry their errors.
// With fast paths the elements left over go through the lanes too (the
// power through the precise e^(y ln x), not the coarse one), and E1's lanes
// take the logarithm, the exponential and the quotients in single
// precision.
#pragma once


#include "kernels/e1_factor.h"
#include "kernels/kernels.h"
#include "kernels/lane_math.h"  // f4_log, f4_exp, f4_pow and their one-lane references

namespace ovu {

// E1(x) for 0 < x <= 5: power series up to 1, continued fraction above.
// Prints a line and returns the value stated when an iteration does not
// converge within 100 steps.
float expint_e1(float x);

// out[i] = expint_e1(x[i]) for i < n, to the bit, with the same messages in
// the same order: the arguments at most 1 and those above go through the
// power series and the continued fraction four at a time (each lane stops
// at the step where expint_e1 returns); a lane that does not converge is
// handed to expint_e1. vec_expint_e1_plain is the reference, one at a time.
inline constexpr int kE1MaxBatch = 64;  // arguments sorted per pass
void vec_expint_e1(const float* x, float* out, int n);
void vec_expint_e1_plain(const float* x, float* out, int n);

void vec_log10(const float* in, float* out, int n);
void vec_exp(const float* in, float* out, int n);
void vec_pow(const float* base, const float* exponent, float* out, int n);
void vec_fill(float* out, int n, float value);

// The kBins values of x smoothed across bins by kernel (taps + 1 taps, the
// last one zero, centred on each bin) through a work area: x goes into in
// (in_size floats) after pad zeros, the rest of in is zero. The plain path
// convolves all out_size outputs into out and copies the kept ones to y;
// the fast path convolves the kept outputs straight from x into y, without
// the zero tap, by smooth_bins_fixed where in holds kBins + taps + 8 floats
// (else through the padded copy, whose padding must hold convolve_fixed's
// reads past the inputs).
void smooth_through(float* in, int in_size, int pad, float* out, int out_size, const float* x, const float* kernel,
                    int taps, float* y);


}  // namespace ovu
