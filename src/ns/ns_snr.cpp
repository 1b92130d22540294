// Stage 1: spectral SNR estimation.
#include "ns/ns.h"

namespace ovu {
namespace {

constexpr float kNoisePowerFloor = 1e-6f;  // smallest noise power used as divisor
constexpr double kEtaWeight = 0.95;        // weight of the previous frame's term
constexpr double kInstantWeight = 1.0 - kEtaWeight;  // 0.050000000000000044 in double precision
constexpr double kPrioriFloor = 0.03162277660168379;     // 10^-1.5, -15 dB
constexpr float kPrioriFloorStored = 0.031622775f;
constexpr float kPrioriFloorPlusOne = 1.0316228f;

}  // namespace

void ns_refresh_snr(NsState* ns, NsScratch* frame) {
    for (int k = 0; k < kBins; ++k) {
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
