// The noise suppressor's driver: the seven stages in their order, and the
// rows its kernels work on.
#include "kernels/kernels.h"
#include "ns/ns.h"

namespace ovu {

// The braces fill NsRows by position, so this order has to follow that struct's fields: two float
// rows swapped here would still compile and feed a kernel the wrong data. The rows lie in the
// caller's two records.
kernels::NsRows ns_rows(NsState* ns, NsScratch* frame) {
    return {ns->ns_input_spectrum,      ns->ns_output_spectrum,    ns->noise_scale,
            frame->power,               frame->post_snr,           frame->prio_snr,
            frame->v_term,              ns->noise_power,           ns->prio_memory,
            frame->freq_smoothed_power, ns->smoothed_power,        ns->min_power,
            ns->window_min_power,       frame->absence_mask,       frame->absence_mask_smoothed,
            frame->masked_power_smoothed, frame->cond_freq_power,  ns->cond_smoothed_power,
            ns->cond_min_power,         ns->cond_window_min_power, frame->noise_presence,
            ns->avg_noise_power,        ns->prio_snr_avg,          frame->local_snr,
            frame->global_snr,          frame->p_local,            frame->p_global,
            frame->absence,             frame->presence,           frame->gain_h1,
            frame->gain};
}

// Stage 1 goes first because it writes frame->power and the SNRs, and the scratch holds nothing
// from the frame before. It still works against the noise_power left by the last frame.
void ns_process(NsState* ns, NsScratch* frame) {
    ns_estimate_snr(ns, frame);
    ns_smooth_power_and_track_minima(ns, frame);
    ns_track_cond_minima(ns, frame);
    ns_noise_presence_and_update_noise(ns, frame);
    // Last, so the gain works against this frame's noise update.
    ns_compute_gain(ns, frame);
}

}  // namespace ovu
