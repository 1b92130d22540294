/*
 * Sums the weighted microphone spectra into one beam spectrum, and stores the steering vectors in
 * the build's layout, which bf_steering_entry undoes for readers that want single entries.
 */
#include "spatial/beam.h"

#include <cstring>

#include "kernels/kernels.h"
#include "spatial/geometry.h"

namespace ovu {
void bf_set_steering(BeamState& beam, const SteeringGeometry& geometry) {
    bf_steering_vectors(geometry, beam.steering);
#if OVU_FAST_PATHS
    for (int g = 0; g < kSteeringLaneGroups; ++g) {
        // A copy, since the lanes overwrite the same bytes.
        Complex rows[4][kMics];
        std::memcpy(rows, beam.steering[4 * g], sizeof rows);
        float lanes[kSteeringGroupFloats];
        for (int m = 0; m < kMics; ++m) {
            for (int l = 0; l < 4; ++l) {
                // Bin 6, microphone 2 (g = 1, l = 2) lands in lanes[18] and, negated, lanes[22].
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
        // Bin 6 rounds down to its group's first row, 4, and takes lane 2; the second minus
        // restores the sign.
        const float* lanes = &beam.steering[k / 4 * 4][0].re;
        return {lanes[8 * m + k % 4], -lanes[8 * m + 4 + k % 4]};
    }
#endif
    return beam.steering[k][m];
}

void bf_apply_weights(std::span<const Complex[kMics], kBins> weights,
                      std::span<const Complex[kMics], kBins> mic_spectrum, std::span<Complex, kBins> beam) {
    kernels::beam_sum(weights.data(), mic_spectrum.data(), beam.data());
}

}  // namespace ovu
