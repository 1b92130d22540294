// The noise suppressor's memory, a group of fields of the beamformer state,
// and the rows of its frame, a part of the frame's scratch. Per-bin arrays
// hold 257 floats in ascending bin order.
#pragma once

#include <cstdint>
#include <type_traits>

#include "common/constants.h"
#include "kernels/kernels.h"

namespace ovu {

using BinArray = float[kBins];

inline constexpr int kNsMinWindows = kernels::kMinWindows;  // window minima kept per store
inline constexpr int kNsSmoothInput = 21 + kBins + 21;   // 21-tap smoother, zero padded
inline constexpr int kNsSmoothOutput = kBins + 21;
inline constexpr int kNsWideSmoothInput = 31 + kBins + 31;  // 31-tap smoother
inline constexpr int kNsWideSmoothOutput = kBins + 31;

// What carries from one processed frame to the next.
struct NsState {
    float ns_history[kFftSize];        // last 512 beam samples, laid out as bf_history_index says
    float noise_scale;                 // beta: noise_supression_mode / 10
    Complex ns_input_spectrum[kBins];  // Y, the frame's spectrum
    Complex ns_output_spectrum[kBins]; // X = G * Y
    float window_norm;                 // Euclidean norm of the 512-point window
    BinArray noise_power;              // lambda = beta * avg_noise_power, for the next frame's SNRs
    BinArray prio_memory;              // eta = G_H1^2 * gamma of the last frame
    BinArray smoothed_power;           // S
    BinArray min_power;                // S_min
    BinArray window_min_power;         // S_sw
    BinArray cond_smoothed_power;      // S~
    BinArray cond_min_power;           // S~_min
    BinArray cond_window_min_power;    // S~_sw
    BinArray avg_noise_power;          // lambda-bar
    float min_store[kNsMinWindows][kBins];       // window minima of S, oldest first
    float cond_min_store[kNsMinWindows][kBins];  // the same for S~
    BinArray prio_snr_avg;             // zeta, averaged a-priori SNR
    float frame_snr;                   // zeta_fr, band mean of zeta
    float frame_snr_peak;              // zeta_pk, dB
    float frame_band_hi;               // 1-based band-edge bins
    float frame_band_lo;
    float speech_band_lo;
    float speech_band_hi;
    int32_t window_counter;            // frames since the last window switch, 0..14
    float reserved[1];                 // keeps the record a multiple of 16 bytes
};
static_assert(std::is_trivially_copyable_v<NsState>);
static_assert(sizeof(NsState) % 16 == 0, "the next record's rows start on 16 bytes, as the lanes load them");

// The rows one frame computes from the spectrum and the record above before
// it reads them; nothing in them carries over to the next frame.
struct NsScratch {
    BinArray power;                    // |Y|^2
    BinArray post_snr;                 // gamma, a-posteriori SNR
    BinArray prio_snr;                 // xi, a-priori SNR
    BinArray v_term;                   // gamma * xi / (1 + xi)
    BinArray freq_smoothed_power;      // S_f
    BinArray absence_mask;             // I, 0.0 or 1.0
    BinArray absence_mask_smoothed;    // I_f
    BinArray cond_freq_power;          // S~_f
    BinArray masked_power_smoothed;    // M_f
    BinArray noise_presence;           // p^, presence probability for the noise update
    BinArray local_snr;                // zeta_loc
    BinArray global_snr;               // zeta_glob
    BinArray local_level;              // L_loc, dB
    BinArray global_level;             // L_glob, dB
    BinArray presence;                 // p, presence probability for the gain
    BinArray gain_h1;                  // G_H1
    BinArray absence;                  // q, a-priori absence probability
    BinArray p_local;
    BinArray p_global;
    BinArray gain;                     // G, the final gain
    float smooth_in[kNsSmoothInput];   // 21-tap smoothing work area
    float smooth_out[kNsSmoothOutput];
    float wide_smooth_in[kNsWideSmoothInput];  // 31-tap smoothing work area
    float wide_smooth_out[kNsWideSmoothOutput];
    BinArray work[3];                  // arguments and results of the vector functions
    float reserved[1];                 // keeps the record a multiple of 16 bytes
};
static_assert(std::is_trivially_copyable_v<NsScratch>);
static_assert(sizeof(NsScratch) % 16 == 0, "the next record's rows start on 16 bytes, as the lanes load them");

}  // namespace ovu
