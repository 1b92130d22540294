// The echo canceller: what the device plays (the playback reference) is
// taken out of each microphone's spectrum before the beamformer sees it.
//
// It works in the library's own short-time spectra (512-point window, hop
// of 128 samples). The reference frames are transformed like a
// microphone's and kept in a ring. Per bin, each microphone has an adaptive
// filter over the reference frames that starts at a bulk delay and spans
// 128 ms (at 32 and 48 kHz 64 ms from 4 kHz); the bulk delay itself (0 to 120 ms) is found by correlating the
// reference's and microphone 0's band-power fluctuations, and the filter's
// start is moved earlier when its first frame holds the echo's arrival.
// The filters adapt by a per-bin Kalman update (a state-space model of the
// echo path with one diagonal state covariance shared by the four
// microphones, and the microphones' mean error power as the observation
// noise), which slows by itself while the talker speaks. The update of one
// frame is carried out in the next frame's pass over the weights, before
// they filter it (one pass over the weights instead of two).
//
// What the filters leave, and the echo above the cancelled band (8 kHz; at
// 8 and 16 kHz every bin is cancelled), is estimated per bin for the
// suppressor: the echo estimate as it reaches the beam times a leakage per
// band learnt by correlating its power fluctuations with those of the
// suppressor's input, the broadband estimate likewise (what a distorting
// loudspeaker spreads), and the filters' own expected error (the Kalman
// covariance over the reference's power, which is large wherever the
// filters have not learnt the path yet). The same estimate tells the far
// end alone from double talk: the suppressor's input beyond it and the
// noise is the talker.
//
// After G. Enzner and P. Vary, "Frequency-domain adaptive Kalman filter
// for acoustic echo control in hands-free telephones", Signal Processing
// 86(6), 2006, in the subband form over the frames of an STFT; the leakage
// after J.-M. Valin, "On adjusting the learning rate in frequency domain
// echo cancellation with double-talk", IEEE Trans. ASLP 15(3), 2007.
//
// The canceller's memory is one caller block: the record below, then its
// rate's arrays (echo_layout), carved out at fixed offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "common/constants.h"
#include "fft/fft_engine.h"
#include "fft/stft.h"
#include "kernels/echo_kernels.h"
#include "ovu.h"

namespace ovu {

inline constexpr double kEchoTailSeconds = OVU_ECHO_TAIL_MS / 1000.0;           // filter span after the bulk delay
inline constexpr double kEchoMaxDelaySeconds = OVU_ECHO_MAX_DELAY_MS / 1000.0;  // bulk delays found: 0 to this
inline constexpr double kEchoMarginSeconds = 0.012;    // the filter starts this much before the found delay
inline constexpr double kEchoBandHz = 8000.0;          // bins cancelled: below this
inline constexpr double kEchoShortTailHz = 4000.0;     // from here the filters span kEchoShortTailSeconds
inline constexpr double kEchoShortTailSeconds = 0.064;
inline constexpr int kEchoDelayBands = 32;             // bands of the delay correlation
inline constexpr int kEchoLeakBins = 16;               // bins per band of the leakage
inline constexpr int kEchoMaxDelayHops = 45;           // 0.12 s at 48 kHz, rounded up
using kernels::kEchoMaxTaps;                            // 128 ms at 48 kHz
inline constexpr int kEchoMaxBins = 260;               // 257 bins, in groups of four
inline constexpr int kEchoMaxGroups = kEchoMaxBins / 4;
using kernels::kEchoPendingFloats;                     // a group's carried update
inline constexpr int kEchoResidualLag = 3;             // frames from the beam to the suppressor's input

// The sizes at one rate: filter taps (frames), cancelled bins (and in
// groups of four), the largest bulk delay in frames, frames of reference
// kept, and the byte offsets of the arrays after the record.
struct EchoLayout {
    int32_t taps;          // frames the filter spans, 128 ms
    int32_t bins;          // bins cancelled, 0 .. bins - 1
    int32_t groups;        // groups of four bins covering them
    int32_t max_delay;     // largest bulk delay, frames
    int32_t margin;        // frames the filter starts before the found delay
    int32_t ring;          // reference frames kept: max_delay + taps
    int32_t upper_bins;    // bins above the cancelled ones, kBins - bins
    int32_t update_every;  // frames between two updates of a group's filters
    uint32_t weights_at;   // float[groups][taps][kMics][2][4]: re, im of each bin of the group
    uint32_t covariance_at;  // float[groups][taps][4]: the state covariance, shared by the microphones
    uint32_t pending_at;   // float[groups][kEchoPendingFloats]: the update each group carries to the next frame
    uint32_t ring_at;      // float[ring][groups * 4][2]: the reference frames, re and im of each bin
    uint32_t upper_at;     // float[max_delay + 1][upper_bins]: the reference's power above them
    uint32_t bytes;        // the whole block
    int32_t short_from;    // the first group whose filters span short_taps
    int32_t short_taps;
    int32_t delay_every;   // frames between two steps of the delay correlation
    int32_t leak_every;    // frames between two steps of the leakage's statistics (2: fewer learn less well at 48 kHz)
    int32_t reserved[2];
};

EchoLayout echo_layout(uint32_t sample_rate);

// Bytes of canceller memory at a rate (8, 16, 32 or 48 kHz).
uint32_t echo_buffer_bytes(uint32_t sample_rate);

// What the last frame's residual says of who speaks.
enum class EchoTalk : int32_t {
    kUnknown = 0,   // no echo above the noise: the detector decides
    kFarEnd = 1,    // the far end alone: its echo, no talker
    kTalker = 2,    // the talker, over whatever echo is left
};

// What carries from frame to frame besides the rate's arrays, and the
// frame's rows (written before they are read in each frame).
struct EchoState {
    EchoLayout layout;
    uint32_t sample_rate;
    int32_t reference_hops;     // pushes into reference_history since start
    int32_t ring_slot;          // the ring's slot of the newest reference frame
    int32_t quiet_frames;       // frames since the reference last held a sample that is not 0
    int32_t delay;              // the found bulk delay, frames (-1: none yet)
    int32_t filter_start;       // the filter's first frame, delay less the margin
    int32_t candidate;          // a delay that beats the found one, and for how many frames
    int32_t candidate_frames;
    int32_t active_frames;      // frames with reference, counted for the correlation's start
    int32_t upper_slot;         // the newest row of the upper power ring and of band_dev_x
    int32_t residual_slot;      // the newest row of the residual's lag lines
    int32_t heard;              // 1 when the newest reference hop is loud enough to learn from
    int32_t fresh_frames;       // heard frames left in which the filter's prior is the start's
    int32_t start_check;        // heard frames until the filter's start is checked again
    int32_t cancelled_hop;      // reference_hops at the last cancelling frame (pending updates need the next)
    int32_t path_frame;         // the filters' strongest frame at the last check of the start (-1: not yet)
    int32_t delay_steps;        // steps of the delay correlation taken
    EchoTalk talk;              // the last frame's far end alone, talker or neither
    float talk_ratio;           // the talker's power over the residual and the noise, smoothed
    float a2;                   // A^2: the echo path's persistence per frame
    float noise_keep;           // the observation noise's smoothing per frame
    float power_keep[2];        // the long-term powers' smoothing, a group adapting every frame and in turn
    float unused_keep;          // (the record's rows stay on 16 bytes)
    float delay_memory;         // weight of the past in the delay correlation
    float band_memory;          // weight of the past in the reference bands' mean log power
    float band_memory_y;        // and in the microphone's, per step of the correlation
    float leak_memory;          // weight of the past in the leakage
    float tail_decay;           // the residual's decay per frame beyond the filter
    float talk_keep;            // weight of the past in talk_ratio
    int32_t reserved_scalars[2];  // the rows after the scalars start on 16 bytes
    float reference_history[kFftSize];  // the last 512 playback samples, oldest first
    // Delay correlation: each band's mean log power (reference, microphone),
    // the reference's deviations of the last max_delay + 1 frames (a ring
    // that follows upper_slot), and the correlation per delay.
    float band_mean_x[kEchoDelayBands];
    float band_mean_y[kEchoDelayBands];
    float band_dev_x[kEchoMaxDelayHops + 1][kEchoDelayBands];
    float correlation[kEchoMaxDelayHops + 1];
    float variance_x, variance_y;  // the deviations' smoothed power, for the correlation's scale
    int16_t band_lo[kEchoDelayBands + 8];  // first bin of each band, then the end (and unused)
    int16_t leak_end[kEchoMaxBins + 4];    // the end of each leakage band (bins from one band's end to the next's)
    int16_t leak_bands;
    int16_t reserved_bands[7];             // the rows after them start on 16 bytes
    uint8_t pending[kEchoMaxGroups + 15];  // 1 where a group carries an update to the next frame
    // Per bin, shared by the microphones: the observation noise (mean error
    // power), the microphones' and the reference's long-term power (their
    // ratio scales the filter's prior).
    float noise_power[kEchoMaxBins];
    float mic_power[kEchoMaxBins];
    float reference_power[kEchoMaxBins];
    // The filters' expected error power per microphone (the covariance
    // over the reference's power), as of each group's last update.
    float misadjustment[kEchoMaxBins];
    // Leakage: per bin the means of the echo estimate's power U and the
    // suppressor's input power P, their covariance and U's variance; per
    // band the leakage.
    float mean_u[kEchoMaxBins];
    float mean_p[kEchoMaxBins];
    float cov_up[kEchoMaxBins];
    float var_u[kEchoMaxBins];
    float cov_wp[kEchoMaxBins];  // P's covariance with the broadband estimate W
    float leak_wide[kEchoMaxBins];
    float mean_w, var_w;         // the broadband estimate's mean and variance
    float reserved_wide[2];
    float leak[kEchoMaxBins];
    // The echo estimate's power and the filters' expected error at the
    // beam for the last frames, to meet the suppressor's input
    // kEchoResidualLag frames later, and the residual of the last frame.
    float beam_echo_power[kEchoResidualLag + 1][kEchoMaxBins];
    float beam_misadjustment[kEchoResidualLag + 1][kEchoMaxBins];
    float residual[kEchoMaxBins];
    // The frame's rows. Rows of bins hold kEchoMaxBins entries, so that
    // each starts on 16 bytes; bins from kBins on are unused.
    Complex reference_spectrum[kEchoMaxBins];
    Complex echo_estimate[kEchoMaxBins][kMics];  // per microphone, bin-major as the spectra; 0 above the
                                                 // cancelled bins (from init: nothing writes there)
    Complex beam_echo[kEchoMaxBins];             // the echo estimate through the beam's weights
    float beam_gain[kEchoMaxBins];               // the beam's power gain for uncorrelated errors, sum of |w|^2
    float echo_gain_memory[kEchoMaxBins];        // the echo gain's G^2 gamma of the last frame
};
static_assert(std::is_trivially_copyable_v<EchoState>);
static_assert(sizeof(EchoState) % 16 == 0);
// The reference's transform writes its spectrum on 8 bytes.
static_assert(offsetof(EchoState, reference_spectrum) % 16 == 0 && offsetof(EchoState, reference_history) % 16 == 0);
static_assert(offsetof(EchoState, echo_estimate) % 16 == 0 && offsetof(EchoState, noise_power) % 16 == 0);

// The canceller started cold in memory of echo_buffer_bytes(rate) bytes.
EchoState* echo_init(void* memory, uint32_t sample_rate);

// Takes the frame's 128 playback samples (NULL: silence) into the history
// and, unless the last 512 are all zero, its spectrum into the ring. Runs on
// every frame, silent or not, so that the frames stay in step.
void echo_push_reference(EchoState& echo, FftEngine& fft, const int16_t* playback, FrameBuffer work);

// Whether the reference frames the filter reads are all zero: then the
// canceller leaves the spectra as they are.
bool echo_reference_quiet(const EchoState& echo);

// Cancels the echo in the four microphones' spectra: follows the bulk
// delay, filters, takes the estimate out and adapts. Writes echo_estimate.
void echo_cancel(EchoState& echo, std::span<Complex[kMics], kBins> mic_spectrum);

// The residual echo at the suppressor's input for this frame, into
// echo.residual, and who speaks, into echo.talk: from beam_echo and
// beam_gain (which the driver forms with the beam's weights), the power of
// the suppressor's input spectrum and its noise power. scale turns a beam
// spectrum's amplitude into the suppressor's. Returns whether any bin is
// above 0.
bool echo_residual(EchoState& echo, std::span<const float, kBins> power, std::span<const float, kBins> noise,
                   float scale);

// The bulk delay in samples, or -1 before it is found.
int32_t echo_delay_samples(const EchoState& echo);

}  // namespace ovu
