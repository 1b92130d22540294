// Stage 1: spectral SNR estimation.
#include "ns/ns.h"

#include "common/lanes.h"
#include "ns/ns_snr_lanes.h"

namespace ovu {
namespace {

using namespace ns_snr;

// Bins 0..255 of ns_refresh_snr four at a time: the fast path.
void refresh_snr_lanes(const NsState* ns, NsScratch* frame) {
    for (int k = 0; k + 4 <= kBins; k += 4) {
        F4 gamma, xi, v, ratio;
        snr_lanes(f4_load(frame->power + k), f4_load(ns->noise_power + k), f4_load(ns->prio_memory + k), gamma, xi, v,
                  ratio);
        f4_store(frame->post_snr + k, gamma);
        f4_store(frame->prio_snr + k, xi);
        f4_store(frame->v_term + k, v);
    }
}

}  // namespace

void ns_snr::refresh_snr_bin(const NsState* ns, NsScratch* frame, int k) {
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

void ns_refresh_snr(NsState* ns, NsScratch* frame) {
    int first = 0;
    if constexpr (kFastPaths) {
        refresh_snr_lanes(ns, frame);
        first = kBins - kBins % 4;
    }
    for (int k = first; k < kBins; ++k) refresh_snr_bin(ns, frame, k);
}

void ns_estimate_snr(NsState* ns, NsScratch* frame) {
    if constexpr (kFastPaths) {
        // |Y|^2, gamma and xi in one pass: the real and imaginary parts of
        // four bins parted by one de-interleaving load, the same products
        // and sums. v is left to the noise presence, the one reader of
        // these SNRs that needs it, and only in the bins it takes it for
        // (the gain refreshes all of them).
        for (int k = 0; k + 4 <= kBins; k += 4) {
            F4 re, im;
            f4_load_deinterleaved(&ns->ns_input_spectrum[k].re, re, im);
            const F4 power = f4_mul_add(re * re, im, im);
            f4_store(frame->power + k, power);
            F4 gamma, xi;
            snr_gamma_xi(power, f4_load(ns->noise_power + k), f4_load(ns->prio_memory + k), gamma, xi);
            f4_store(frame->post_snr + k, gamma);
            f4_store(frame->prio_snr + k, xi);
        }
        constexpr int k = kBins - 1;
        const Complex y = ns->ns_input_spectrum[k];
        frame->power[k] = y.re * y.re + y.im * y.im;
        refresh_snr_bin(ns, frame, k);
        return;
    }
    for (int k = 0; k < kBins; ++k) {
        const Complex y = ns->ns_input_spectrum[k];
        frame->power[k] = y.re * y.re + y.im * y.im;
    }
    ns_refresh_snr(ns, frame);
}

void ns_process(NsState* ns, NsScratch* frame) {
    ns_estimate_snr(ns, frame);
    ns_smooth_power_and_track_minima(ns, frame);
    ns_track_cond_minima(ns, frame);
    ns_noise_presence_and_update_noise(ns, frame);
    ns_compute_gain(ns, frame);
}

}  // namespace ovu
