// Stage 1: spectral SNR estimation.
#include "ns/ns.h"

#include "common/lanes.h"

namespace ovu {
namespace {

constexpr float kNoisePowerFloor = 1e-6f;  // smallest noise power used as divisor
constexpr double kEtaWeight = 0.95;        // weight of the previous frame's term
constexpr double kInstantWeight = 1.0 - kEtaWeight;  // 0.050000000000000044 in double precision
constexpr double kPrioriFloor = 0.03162277660168379;     // 10^-1.5, -15 dB
constexpr float kPrioriFloorStored = 0.031622775f;
constexpr float kPrioriFloorPlusOne = 1.0316228f;
constexpr float kPrioriFloorRatio = kPrioriFloorStored / kPrioriFloorPlusOne;  // v per unit gamma at the floor

// Bins 0..255 of ns_refresh_snr four at a time in single precision, the
// divisions through reciprocals: the fast path.
void refresh_snr_lanes(const NsState* ns, NsScratch* frame) {
    const F4 one = f4_splat(1.0f);
    for (int k = 0; k + 4 <= kBins; k += 4) {
        const F4 noise = f4_load(ns->noise_power + k);
        const F4 lambda = f4_max_fast(noise, f4_splat(kNoisePowerFloor));
        const F4 gamma = f4_load(frame->power + k) * f4_reciprocal(lambda);
        f4_store(frame->post_snr + k, gamma);
        const F4 xi = f4_splat(static_cast<float>(kEtaWeight)) * f4_load(ns->prio_memory + k) +
                      f4_max_fast(gamma - one, f4_splat(0.0f)) * f4_splat(static_cast<float>(kInstantWeight));
        const LaneMask above = f4_above(xi, kPrioriFloorStored);
        f4_store(frame->prio_snr + k, f4_select(above, xi, f4_splat(kPrioriFloorStored)));
        f4_store(frame->v_term + k, f4_select(above, gamma * xi * f4_reciprocal(xi + one), gamma * f4_splat(kPrioriFloorRatio)));
    }
}

}  // namespace

void ns_refresh_snr(NsState* ns, NsScratch* frame) {
    int first = 0;
    if constexpr (kFastPaths) {
        refresh_snr_lanes(ns, frame);
        first = kBins - kBins % 4;
    }
    for (int k = first; k < kBins; ++k) {
        const float lambda = ns->noise_power[k] > kNoisePowerFloor ? ns->noise_power[k] : kNoisePowerFloor;
        const float gamma = frame->power[k] / lambda;
        frame->post_snr[k] = gamma;
        double a = kEtaWeight * static_cast<double>(ns->prio_memory[k]);
        if (gamma - 1.0f > 0.0f) a = a + static_cast<double>(gamma - 1.0f) * kInstantWeight;
        const float xi = static_cast<float>(a);
        if (static_cast<double>(xi) > kPrioriFloor) {
            frame->prio_snr[k] = xi;
            frame->v_term[k] = (gamma * xi) / (xi + 1.0f);
        } else {  // also a xi that is not a number
            frame->prio_snr[k] = kPrioriFloorStored;
            frame->v_term[k] = (gamma * kPrioriFloorStored) / kPrioriFloorPlusOne;
        }
    }
}

void ns_estimate_snr(NsState* ns, NsScratch* frame) {
    for (int k = 0; k < kBins; ++k) {
        const Complex y = ns->ns_input_spectrum[k];
        frame->power[k] = y.re * y.re + y.im * y.im;
    }
    ns_refresh_snr(ns, frame);
}

void ns_process(NsState* ns, NsScratch* frame) {
    ns_estimate_snr(ns, frame);
    ns_smooth_power(ns, frame);
    ns_track_minima(ns, frame);
    ns_track_cond_minima(ns, frame);
    ns_noise_presence(ns, frame);
    ns_update_noise(ns, frame);
    ns_compute_gain(ns, frame);
}

}  // namespace ovu
