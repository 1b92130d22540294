// Stage 1: spectral SNR estimation.
#include "ns/ns.h"

#include "kernels/lanes.h"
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
#if defined(OVU_LANES_NEON) && defined(__arm__) && !defined(__aarch64__)
        // On 32-bit NEON the loop below by hand, the same operations lane
        // by lane: the weights of eta and of the new term as scalar lanes,
        // the other constants held, each row through a pointer that moves
        // on with its load or store.
        const float* spectrum = &ns->ns_input_spectrum[0].re;
        const float* noise = ns->noise_power;
        const float* memory = ns->prio_memory;
        float* power = frame->power;
        float* gamma = frame->post_snr;
        float* xi = frame->prio_snr;
        int groups = kBins / 4;
        const float weights[2] = {static_cast<float>(kEtaWeight), static_cast<float>(kInstantWeight)};
        asm volatile(
            "vld1.32 {d0}, [%[wt]]\n\t"
            "vdup.32 q10, %[lf]\n\t"
            "vmov.f32 q11, #1.0\n\t"
            "vmov.i32 q12, #0\n\t"
            "vdup.32 q14, %[xf]\n\t"
            "1:\n\t"
            // q8 |Y|^2, then gamma; q9 the noise floored, then 0.95 eta
            // and xi before its floor; q15 the reciprocal.
            "vld2.32 {d16-d19}, [%[y]]!\n\t"
            "vmul.f32 q8, q8, q8\n\t"
            "vmla.f32 q8, q9, q9\n\t"
            "vld1.32 {d18-d19}, [%[noise]]!\n\t"
            "vst1.32 {d16-d17}, [%[pow]]!\n\t"
            "vmax.f32 q9, q9, q10\n\t"
            OVU_NEON_RECIPROCAL("q15", "q9", "q1")
            "vld1.32 {d18-d19}, [%[mem]]!\n\t"
            "vmul.f32 q8, q8, q15\n\t"
            "vst1.32 {d16-d17}, [%[gamma]]!\n\t"
            "vmul.f32 q9, q9, d0[0]\n\t"
            "vsub.f32 q8, q8, q11\n\t"
            "vmax.f32 q8, q8, q12\n\t"
            "vmla.f32 q9, q8, d0[1]\n\t"
            "vcgt.s32 q8, q9, q14\n\t"
            "vbif q9, q14, q8\n\t"
            "vst1.32 {d18-d19}, [%[xi]]!\n\t"
            "subs %[n], %[n], #1\n\t"
            "bne 1b\n\t"
            : [y] "+r"(spectrum), [noise] "+r"(noise), [mem] "+r"(memory), [pow] "+r"(power), [gamma] "+r"(gamma),
              [xi] "+r"(xi), [n] "+r"(groups)
            : [wt] "r"(weights), [lf] "r"(kNoisePowerFloor), [xf] "r"(kPrioriFloorStored)
            : "cc", "memory", "d0", "d2", "d3", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25",
              "d28", "d29", "d30", "d31");
#else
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
#endif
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
