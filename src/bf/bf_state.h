// The beamformer's state record. It sits at the start of the caller's
// working buffer; the handle is the buffer's address. The FFT configuration
// area follows at a fixed offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/constants.h"
#include "fft/fft_engine.h"
#include "ns/ns_state.h"
#include "ovu.h"
#include "vad/vad_state.h"

namespace ovu {

inline constexpr uint32_t kBfMagic = 0x30513057;  // "W0Q0" read as a little-endian word
inline constexpr int kCovHistorySlots = 24;       // updates in the sliding covariance mean

// Bytes reserved for the state; the FFT configuration area starts here.
inline constexpr uint32_t kBfStateBytes = 950900;

// Values of the three state words.
inline constexpr int32_t kInitNone = 0, kInitDone = 1;
inline constexpr int32_t kConfigStoring = 0, kConfigInForce = 1, kConfigNever = 2;
inline constexpr int32_t kRunBusy = 0, kRunIdle = 1, kRunNever = 2;

struct MicPosition {
    float x;  // metres
    float y;
};

struct BfState {
    uint32_t point_number;     // 128
    uint32_t sample_rate;      // Hz
    float mic_distance;        // metres
    uint32_t mic_number;       // 4
    uint32_t temperature;      // degrees Celsius as configured (bits as given)
    int32_t noise_gate_dbfs;   // -80 .. 0
    int32_t noise_gate_level;  // 16-bit amplitude of noise_gate_dbfs
    uint32_t noise_estimation; // 1 sliding mean, 0 exponential average
    float output_gain;
    uint32_t vad_enable;       // 1: voiced frames do not adapt
    float sound_speed;         // metres per second
    MicPosition mic_position[kMics];
    uint32_t magic;            // kBfMagic once initialised

    float mic_history[kMics][kFftSize];  // per microphone, oldest sample first
    FftEngine fft;
    float work_frame[kFftSize + 2];      // a frame, or a packed spectrum, in transit
    Complex mic_spectrum[kBins][kMics];  // bin-major: the four microphones per bin

    CMat4 noise_cov[kBins];                        // per-bin noise covariance R
    CMat4 cov_history[kCovHistorySlots][kBins];    // normalised matrices of the window
    Complex beam_spectrum[kBins];
    Complex beam_weights[kBins][kMics];            // conjugated MVDR weights

    NsState ns;
    float beam_overlap[kFftSize];  // overlap-add of the beam synthesis

    int32_t history_slot;   // slot the next covariance update writes, 0..23
    int32_t history_count;  // updates counted while the window fills
    int32_t history_full;   // 1 once the window holds 24 updates

    int32_t init_state;
    int32_t config_state;
    int32_t run_state;

    float noise_psd[kBins][kMics];     // per-microphone noise power
    float spp_smoothed[kBins][kMics];  // smoothed speech-presence probability
    float snr_memory[kBins][kMics];    // decision-directed SNR memory
    int32_t adapt_count;               // covariance updates so far

    VadState vad;  // the built-in detector

    // Steering vectors of every bin, computed by the first weight solve
    // after a change of geometry or temperature (they depend on nothing
    // else that can change) and reused until the next change.
    Complex steering[kBins][kMics];
    int32_t steering_valid;  // 1 while steering matches the positions and speed
};
static_assert(std::is_trivially_copyable_v<BfState>);
static_assert(sizeof(BfState) <= kBfStateBytes, "state must fit before the FFT area");
static_assert(offsetof(BfState, magic) == 76);
static_assert(alignof(BfState) <= OVU_BF_BUFFER_ALIGNMENT, "the header promises this alignment");

}  // namespace ovu
