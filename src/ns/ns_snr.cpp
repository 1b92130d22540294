// Stage 1: spectral SNR estimation.
#include "kernels/kernels.h"
#include "ns/ns.h"

namespace ovu {

void ns_refresh_snr(NsState* ns, NsScratch* frame) {
    const kernels::NsRows r = ns_rows(ns, frame);
    if constexpr (kFastPaths) {
        kernels::snr_fast(r);
        kernels::snr_plain(r, kBins - 1, kBins);
        return;
    }
    kernels::snr_plain(r, 0, kBins);
}

void ns_estimate_snr(NsState* ns, NsScratch* frame) {
    const kernels::NsRows r = ns_rows(ns, frame);
    if constexpr (kFastPaths) {
        // |Y|^2, gamma and xi in one pass; v is left to the noise presence,
        // the one reader of these SNRs that needs it, and only in the bins
        // it takes it for (the gain refreshes all of them).
        kernels::power_and_snr_fast(r);
        constexpr int k = kBins - 1;
        const Complex y = ns->ns_input_spectrum[k];
        frame->power[k] = y.re * y.re + y.im * y.im;
        kernels::snr_plain(r, k, kBins);
        return;
    }
    for (int k = 0; k < kBins; ++k) {
        const Complex y = ns->ns_input_spectrum[k];
        frame->power[k] = y.re * y.re + y.im * y.im;
    }
    kernels::snr_plain(r, 0, kBins);
}

}  // namespace ovu
