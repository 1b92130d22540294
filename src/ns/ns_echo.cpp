// The suppressor with a residual echo estimate: the echo that the
// canceller leaves is treated like noise in the gain, with a floor of its
// own.
#include <cmath>
#include <span>

#include "ns/ns.h"

namespace ovu {
namespace {

constexpr float kNoiseGainFloor = 0.17782794f;  // G_min, -15 dB: the gain's floor under noise
constexpr float kEchoGainFloor = 0.01f;          // -40 dB: the floor where the residual echo dominates

}  // namespace

void ns_process_echo(NsState* ns, NsScratch* frame, std::span<const float, kBins> residual,
                     std::span<float, kBins> saved) {
    ns_estimate_snr(ns, frame);
    ns_smooth_power_and_track_minima(ns, frame);
    ns_track_cond_minima(ns, frame);
    ns_noise_presence_and_update_noise(ns, frame);
    // The gain sees the noise and the residual echo; the next frame's
    // estimates see the noise alone again.
    for (int k = 0; k < kBins; ++k) {
        saved[k] = ns->noise_power[k];
        ns->noise_power[k] = saved[k] + residual[k];
    }
    ns_compute_gain(ns, frame);
    // G = G_H1^p G_min^(1 - p) becomes G_H1^p G_f^(1 - p), G_f the floors
    // of noise and echo weighed by their powers.
    for (int k = 0; k < kBins; ++k) {
        const float noise = saved[k];
        ns->noise_power[k] = noise;
        const float r = residual[k];
        if (!(r > 0.0f)) continue;
        const float floor = (noise * kNoiseGainFloor + r * kEchoGainFloor) / (noise + r);
        const float factor = std::pow(floor / kNoiseGainFloor, 1.0f - frame->presence[k]);
        ns->ns_output_spectrum[k].re *= factor;
        ns->ns_output_spectrum[k].im *= factor;
    }
}

}  // namespace ovu
