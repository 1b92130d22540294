#include "spatial/beam.h"

namespace ovu {

void bf_apply_weights(std::span<const Complex[kMics], kBins> weights,
                      std::span<const Complex[kMics], kBins> mic_spectrum, std::span<Complex, kBins> beam) {
    for (int k = 0; k < kBins; ++k) {
        Complex y = {0.0f, 0.0f};
        for (int m = 0; m < kMics; ++m) {
            const Complex w = weights[k][m];
            const Complex x = mic_spectrum[k][m];
            y.re = y.re + (w.re * x.re - w.im * x.im);
            y.im = y.im + (x.re * w.im + w.re * x.im);
        }
        beam[k] = y;
    }
}

}  // namespace ovu
