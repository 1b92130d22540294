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
    // Each bin's row de-interleaved by one load: the real parts of its four
    // microphones in one register, the imaginary parts in another. The
    // products W[m] X[m] are formed with the microphones in the lanes, four
    // bins are transposed so that each register holds one microphone of
    // the four bins, and the sum then runs over the microphones in order.
    // vmls and vmla round the product before the difference and the sum,
    // as the plain expressions do.
    struct Products {
        float32x4_t re, im;  // lanes: microphones 0 to 3
    };
    auto products = [](const Complex* w_row, const Complex* x_row) {
        const float32x4x2_t w = vld2q_f32(&w_row[0].re), x = vld2q_f32(&x_row[0].re);
        return Products{vmlsq_f32(vmulq_f32(w.val[0], x.val[0]), w.val[1], x.val[1]),
                        vmlaq_f32(vmulq_f32(x.val[0], w.val[1]), w.val[0], x.val[1])};
    };
    // The sum over the lanes of four registers (one bin each) in lane
    // order, the four bins' sums in the lanes of the result.
    auto sum_lanes = [](float32x4_t b0, float32x4_t b1, float32x4_t b2, float32x4_t b3) {
        const float32x4x2_t t01 = vtrnq_f32(b0, b1), t23 = vtrnq_f32(b2, b3);
        const float32x4_t m0 = vcombine_f32(vget_low_f32(t01.val[0]), vget_low_f32(t23.val[0]));
        const float32x4_t m1 = vcombine_f32(vget_low_f32(t01.val[1]), vget_low_f32(t23.val[1]));
        const float32x4_t m2 = vcombine_f32(vget_high_f32(t01.val[0]), vget_high_f32(t23.val[0]));
        const float32x4_t m3 = vcombine_f32(vget_high_f32(t01.val[1]), vget_high_f32(t23.val[1]));
        return vaddq_f32(vaddq_f32(vaddq_f32(vaddq_f32(vdupq_n_f32(0.0f), m0), m1), m2), m3);
    };
    for_groups_of_four(
        kBins,
        [&](int k) {
            const Products p0 = products(w_rows[k], x_rows[k]), p1 = products(w_rows[k + 1], x_rows[k + 1]);
            const Products p2 = products(w_rows[k + 2], x_rows[k + 2]), p3 = products(w_rows[k + 3], x_rows[k + 3]);
            const float32x4_t y_re = sum_lanes(p0.re, p1.re, p2.re, p3.re);
            const float32x4_t y_im = sum_lanes(p0.im, p1.im, p2.im, p3.im);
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
