#include "spatial/beam.h"

namespace ovu {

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

}  // namespace ovu
