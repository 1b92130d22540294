// The beam sum over the bins.
#include "kernels/kernels.h"
#include "kernels/lanes.h"

namespace ovu::kernels {
namespace {

// Y = sum over m of W[m] X[m] for one bin, microphone 0 first.
Complex beam_bin(const Complex* w_row, const Complex* x_row) {
    Complex y = {0.0f, 0.0f};
    for (int m = 0; m < kMics; ++m) {
        const Complex w = w_row[m];
        const Complex x = x_row[m];
        y.re = y.re + (w.re * x.re - w.im * x.im);
        y.im = y.im + (x.re * w.im + w.re * x.im);
    }
    return y;
}

// The products W[m] X[m] of two bins' rows (sixteen floats each at w and
// x), microphones m and m + 2 of the two bins in the lanes: by the
// de-interleaving load, lanes 0 and 1 of each part hold microphones m and
// m + 2 of the first bin, lanes 2 and 3 those of the second.
struct PairProducts {
    F4 re02, im02, re13, im13;
};
// Each product rounded before its difference or sum, as in beam_bin; with
// kFast the second product and the difference or sum as one fused
// multiply-add where the target has one.
template <bool kFast>
[[gnu::always_inline]] inline PairProducts pair_products(const float* w, const float* x) {
    F4 wv[4], xv[4];  // re of 0 and 2, im of 0 and 2, re of 1 and 3, im of 1 and 3
    f4_load_transposed(w, wv);
    f4_load_transposed(x, xv);
    if constexpr (kFast) {
        return {f4_mul_sub_fast(wv[0] * xv[0], wv[1], xv[1]), f4_mul_add_fast(xv[0] * wv[1], wv[0], xv[1]),
                f4_mul_sub_fast(wv[2] * xv[2], wv[3], xv[3]), f4_mul_add_fast(xv[2] * wv[3], wv[2], xv[3])};
    }
    return {f4_mul_sub(wv[0] * xv[0], wv[1], xv[1]), f4_mul_add(xv[0] * wv[1], wv[0], xv[1]),
            f4_mul_sub(wv[2] * xv[2], wv[3], xv[3]), f4_mul_add(xv[2] * wv[3], wv[2], xv[3])};
}

template <bool kFast>
void beam_sum_in_lanes(const Complex (*weights)[kMics], const Complex (*mics)[kMics], Complex* beam) {
    const float* w = &weights[0][0].re;
    const float* x = &mics[0][0].re;
    float* y = &beam[0].re;
    const F4 zero = f4_splat(0.0f);
    for (int k = 0; k + 4 <= kBins; k += 4) {
        const PairProducts a = pair_products<kFast>(w, x);  // bins k, k + 1
        w = walk(w, 16);
        x = walk(x, 16);
        const PairProducts b = pair_products<kFast>(w, x);  // bins k + 2, k + 3
        w = walk(w, 16);
        x = walk(x, 16);
        // Microphone m of the four bins in one vector, then the sum over the
        // microphones in their order from +0.
        F4 re0, re2, im0, im2, re1, re3, im1, im3;
        f4_unzip(a.re02, b.re02, re0, re2);
        f4_unzip(a.im02, b.im02, im0, im2);
        f4_unzip(a.re13, b.re13, re1, re3);
        f4_unzip(a.im13, b.im13, im1, im3);
        f4_store_interleaved(y, (((zero + re0) + re1) + re2) + re3, (((zero + im0) + im1) + im2) + im3);
        y = walk(y, 8);
    }
    for (int k = kBins / 4 * 4; k < kBins; ++k) beam[k] = beam_bin(weights[k], mics[k]);
}

}  // namespace

void beam_sum_plain(const Complex (*weights)[kMics], const Complex (*mics)[kMics], Complex* beam) {
    for (int k = 0; k < kBins; ++k) beam[k] = beam_bin(weights[k], mics[k]);
}

void beam_sum_lanes(const Complex (*weights)[kMics], const Complex (*mics)[kMics], Complex* beam) {
    beam_sum_in_lanes<false>(weights, mics, beam);
}

void beam_sum_fast(const Complex (*weights)[kMics], const Complex (*mics)[kMics], Complex* beam) {
    beam_sum_in_lanes<true>(weights, mics, beam);
}

}  // namespace ovu::kernels
