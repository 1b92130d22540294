#include "spatial/beam.h"

#include "bf/bf_state.h"

namespace ovu {

void bf_apply_weights(BfState* state) {
    for (int k = 0; k < kBins; ++k) {
        Complex y = {0.0f, 0.0f};
        for (int m = 0; m < kMics; ++m) {
            const Complex w = state->beam_weights[k][m];
            const Complex x = state->mic_spectrum[k][m];
            y.re = y.re + (w.re * x.re - w.im * x.im);
            y.im = y.im + (x.re * w.im + w.re * x.im);
        }
        state->beam_spectrum[k] = y;
    }
}

}  // namespace ovu
