#include "spatial/beam.h"

#include <cstring>

#include "common/lanes.h"
#include "spatial/geometry.h"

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

void bf_set_steering(BeamState& beam, const SteeringGeometry& geometry) {
    bf_steering_vectors(geometry, beam.steering);
#if OVU_FAST_PATHS
    for (int g = 0; g < kSteeringLaneGroups; ++g) {
        Complex rows[4][kMics];
        std::memcpy(rows, beam.steering[4 * g], sizeof rows);
        float lanes[kSteeringGroupFloats];
        for (int m = 0; m < kMics; ++m) {
            for (int l = 0; l < 4; ++l) {
                lanes[8 * m + l] = rows[l][m].re;
                lanes[8 * m + 4 + l] = -rows[l][m].im;
            }
        }
        std::memcpy(beam.steering[4 * g], lanes, sizeof lanes);
    }
#endif
}

Complex bf_steering_entry(const BeamState& beam, int k, int m) {
#if OVU_FAST_PATHS
    if (k < 4 * kSteeringLaneGroups) {
        const float* lanes = &beam.steering[k / 4 * 4][0].re;
        return {lanes[8 * m + k % 4], -lanes[8 * m + 4 + k % 4]};
    }
#endif
    return beam.steering[k][m];
}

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
#if defined(OVU_LANES_NEON) && defined(__arm__) && !defined(__aarch64__)
    // Four bins a step, with the registers allocated by hand. Each
    // de-interleaving load takes one bin's row: lanes 0 and 1 of each part
    // hold microphones m and m + 2 of that bin, lanes 2 and 3 those of the
    // next. The products W[m] X[m] are formed in that order (vmls and vmla
    // round the product before the difference and the sum, as the plain
    // expressions do), one unzip of the first two bins' with the last two's
    // puts each microphone of the four bins in one register, the sum runs
    // over the microphones in order from +0, and the beam goes out by one
    // interleaving store: the operations of beam_bin, lane by lane.
    const float* wp = &w_rows[0][0].re;
    const float* xp = &x_rows[0][0].re;
    float* yp = &out[0].re;
    int groups = kBins / 4;
    asm volatile(
        "vmov.i32 q15, #0\n\t"
        "1:\n\t"
        // Bins k and k + 1: q0..q3 the weights, q8..q11 the spectra; the
        // products into q12, q13 (microphones 0 and 2) and q0, q1 (1 and 3).
        "vld4.32 {d0, d2, d4, d6}, [%[w]]!\n\t"
        "vld4.32 {d1, d3, d5, d7}, [%[w]]!\n\t"
        "vld4.32 {d16, d18, d20, d22}, [%[x]]!\n\t"
        "vld4.32 {d17, d19, d21, d23}, [%[x]]!\n\t"
        "vmul.f32 q12, q0, q8\n\t"
        "vmls.f32 q12, q1, q9\n\t"
        "vmul.f32 q13, q8, q1\n\t"
        "vmla.f32 q13, q0, q9\n\t"
        "vmul.f32 q0, q2, q10\n\t"
        "vmls.f32 q0, q3, q11\n\t"
        "vmul.f32 q1, q10, q3\n\t"
        "vmla.f32 q1, q2, q11\n\t"
        // Bins k + 2 and k + 3: q4..q7 and q8..q11; the products into q2,
        // q3 and q4, q5.
        "vld4.32 {d8, d10, d12, d14}, [%[w]]!\n\t"
        "vld4.32 {d9, d11, d13, d15}, [%[w]]!\n\t"
        "vld4.32 {d16, d18, d20, d22}, [%[x]]!\n\t"
        "vld4.32 {d17, d19, d21, d23}, [%[x]]!\n\t"
        "vmul.f32 q2, q4, q8\n\t"
        "vmls.f32 q2, q5, q9\n\t"
        "vmul.f32 q3, q8, q5\n\t"
        "vmla.f32 q3, q4, q9\n\t"
        "vmul.f32 q4, q6, q10\n\t"
        "vmls.f32 q4, q7, q11\n\t"
        "vmul.f32 q5, q10, q7\n\t"
        "vmla.f32 q5, q6, q11\n\t"
        // Microphone m of the four bins: real parts q12, q0, q2, q4,
        // imaginary parts q13, q1, q3, q5; the sums into q8 and q9.
        "vuzp.32 q12, q2\n\t"
        "vuzp.32 q0, q4\n\t"
        "vuzp.32 q13, q3\n\t"
        "vuzp.32 q1, q5\n\t"
        "vadd.f32 q8, q15, q12\n\t"
        "vadd.f32 q9, q15, q13\n\t"
        "vadd.f32 q8, q8, q0\n\t"
        "vadd.f32 q9, q9, q1\n\t"
        "vadd.f32 q8, q8, q2\n\t"
        "vadd.f32 q9, q9, q3\n\t"
        "vadd.f32 q8, q8, q4\n\t"
        "vadd.f32 q9, q9, q5\n\t"
        "vst2.32 {d16-d19}, [%[y]]!\n\t"
        "subs %[n], %[n], #1\n\t"
        "bne 1b\n\t"
        : [w] "+r"(wp), [x] "+r"(xp), [y] "+r"(yp), [n] "+r"(groups)
        :
        : "cc", "memory", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13",
          "d14", "d15", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "d28",
          "d29", "d30", "d31");
    for (int k = kBins / 4 * 4; k < kBins; ++k) out[k] = beam_bin(w_rows[k], x_rows[k]);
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
