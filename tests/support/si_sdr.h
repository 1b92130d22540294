// Scale-invariant signal-to-distortion ratio, for the tests that measure a
// beam's effect on a whole signal.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace ovu_test {

// SI-SDR of estimate against reference, in dB.
inline double si_sdr_db(const std::vector<double>& estimate, const std::vector<double>& reference) {
    double dot = 0.0, ref_power = 0.0;
    for (size_t i = 0; i < reference.size(); ++i) {
        dot += estimate[i] * reference[i];
        ref_power += reference[i] * reference[i];
    }
    const double scale = dot / ref_power;
    double target = 0.0, residual = 0.0;
    for (size_t i = 0; i < reference.size(); ++i) {
        const double t = scale * reference[i];
        target += t * t;
        residual += (estimate[i] - t) * (estimate[i] - t);
    }
    return 10.0 * std::log10(target / residual);
}

}  // namespace ovu_test
