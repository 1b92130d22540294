#include "spatial/beam.h"

#include "common/lanes.h"

namespace ovu {
namespace {

// Y = sum over m of W[m] X[m] for one bin, microphone 0 first, as
// bf_apply_weights sums it: the four-bin sum's last bin.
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

}  // namespace

void bf_apply_weights(std::span<const Complex[kMics], kBins> weights,
                      std::span<const Complex[kMics], kBins> mic_spectrum, std::span<Complex, kBins> beam) {
    // Three distinct rows: the restricted views let the compiler keep the
    // loads of one bin ahead of the store of the previous one.
    const Complex(*__restrict w_rows)[kMics] = weights.data();
    const Complex(*__restrict x_rows)[kMics] = mic_spectrum.data();
    Complex* __restrict out = beam.data();
    for (int k = 0; k < kBins; ++k) {
        Complex y = {0.0f, 0.0f};
        for (int m = 0; m < kMics; ++m) {
            const Complex w = w_rows[k][m];
            const Complex x = x_rows[k][m];
            y.re = y.re + (w.re * x.re - w.im * x.im);
            y.im = y.im + (x.re * w.im + w.re * x.im);
        }
        out[k] = y;
    }
}

void bf_apply_weights_lanes(std::span<const Complex[kMics], kBins> weights,
                            std::span<const Complex[kMics], kBins> mic_spectrum, std::span<Complex, kBins> beam) {
    const Complex(*__restrict w_rows)[kMics] = weights.data();
    const Complex(*__restrict x_rows)[kMics] = mic_spectrum.data();
    Complex* __restrict out = beam.data();
#if defined(OVU_LANES_NEON)
    // The same sums, the lanes formed by de-interleaving loads: two bins'
    // rows per load, in the lanes (bin k microphone m, bin k microphone
    // m + 2, bin k + 1 microphone m, bin k + 1 microphone m + 2), then one
    // unzip with the next two bins' gives microphone m of the four bins and
    // microphone m + 2.
    struct Lanes {
        float32x4x2_t re02, im02, re13, im13;  // .val[0]: microphone 0 or 1, .val[1]: 2 or 3
    };
    auto lanes_of_rows = [](const Complex(*rows)[kMics]) {
        const float32x4x4_t a = vld4q_f32(&rows[0][0].re), b = vld4q_f32(&rows[2][0].re);
        return Lanes{vuzpq_f32(a.val[0], b.val[0]), vuzpq_f32(a.val[1], b.val[1]), vuzpq_f32(a.val[2], b.val[2]),
                     vuzpq_f32(a.val[3], b.val[3])};
    };
    for_groups_of_four(
        kBins,
        [&](int k) {
            const Lanes w = lanes_of_rows(w_rows + k), x = lanes_of_rows(x_rows + k);
            float32x4_t y_re = vdupq_n_f32(0.0f), y_im = vdupq_n_f32(0.0f);
            // Microphone m: lanes h of the pairs (0, 2) for m = 2 h, of (1, 3) for m = 2 h + 1.
            auto add = [&](float32x4_t wr, float32x4_t wi, float32x4_t xr, float32x4_t xi) {
                y_re = vaddq_f32(y_re, vmlsq_f32(vmulq_f32(wr, xr), wi, xi));
                y_im = vaddq_f32(y_im, vmlaq_f32(vmulq_f32(xr, wi), wr, xi));
            };
            add(w.re02.val[0], w.im02.val[0], x.re02.val[0], x.im02.val[0]);
            add(w.re13.val[0], w.im13.val[0], x.re13.val[0], x.im13.val[0]);
            add(w.re02.val[1], w.im02.val[1], x.re02.val[1], x.im02.val[1]);
            add(w.re13.val[1], w.im13.val[1], x.re13.val[1], x.im13.val[1]);
            vst2q_f32(&out[k].re, float32x4x2_t{{y_re, y_im}});
        },
        [&](int k) { out[k] = beam_bin(w_rows[k], x_rows[k]); });
    return;
#endif
    for_groups_of_four(
        kBins,
        [&](int k) {
            F4 y_re = f4_splat(0.0f), y_im = f4_splat(0.0f);
            for (int m = 0; m < kMics; m += 2) {
                // Microphones m and m + 1 of the four bins, transposed:
                // real part of m, imaginary part of m, then of m + 1.
                F4 w[4], x[4];
                for (int l = 0; l < 4; ++l) {
                    w[l] = f4_load(&w_rows[k + l][m].re);
                    x[l] = f4_load(&x_rows[k + l][m].re);
                }
                f4_transpose(w[0], w[1], w[2], w[3]);
                f4_transpose(x[0], x[1], x[2], x[3]);
                // Each product rounded before its sum, as in beam_bin.
                y_re = y_re + f4_mul_sub(w[0] * x[0], w[1], x[1]);
                y_im = y_im + f4_mul_add(x[0] * w[1], w[0], x[1]);
                y_re = y_re + f4_mul_sub(w[2] * x[2], w[3], x[3]);
                y_im = y_im + f4_mul_add(x[2] * w[3], w[2], x[3]);
            }
            f4_store(&out[k].re, f4_shuffle<0, 4, 1, 5>(y_re, y_im));
            f4_store(&out[k + 2].re, f4_shuffle<2, 6, 3, 7>(y_re, y_im));
        },
        [&](int k) { out[k] = beam_bin(w_rows[k], x_rows[k]); });
}

}  // namespace ovu
