// The detector core: classifies one 128-sample frame by its subband
// energies against a noise level, and returns how many of the four bands
// changed their quality value in this frame.
#pragma once

#include <cstdint>
#include <type_traits>

namespace ovu {

inline constexpr int kVadFrameSamples = 128;  // samples the core analyses
inline constexpr int kVadBands = 4;           // fs/16, fs/8, fs/4, fs/2 wide

// Frames of the warm-up, during which the SNR baseline is learnt.
inline constexpr int32_t kVadWarmupFrames = 51;

// Quality of a band whose smoothed ratio stayed at its start value 25600:
// sigmoid((3 * log(25600) - 5120) >> 4) = sigmoid(31).
inline constexpr int32_t kVadQualityAtStart = 23731;

struct VadCoreState {
    int32_t split1_state[2];          // first split, Q10: even, odd allpass
    int32_t split2_state[2];          // second split, Q10
    int32_t split3_state[2];          // third split, Q10
    int32_t prev_subframe_energy[4];  // last subframe's energy, per band
    int32_t smoothed_ratio[4];        // Q8; 25600 at the start of each frame
    int16_t diff_state;               // last halved sample of band 0
    int16_t diff_pad;                 // keeps the following words aligned
    int32_t noise_level[4];           // per band, set anew every frame
    int32_t inv_noise_level[4];       // 2147483647 / noise level, per band
    int32_t noise_bias[4];            // 50, 25, 16, 12; set every frame
    int32_t warmup_count;             // frames seen in the warm-up, 0..51
    int32_t snr_baseline;             // sum, then average, of the measure (Q7)
    int32_t reserved[2];              // unused; completes the 1060-byte record
};
static_assert(sizeof(VadCoreState) == 124);
static_assert(std::is_trivially_copyable_v<VadCoreState>);

inline constexpr int kVadScratchSamples = 160;  // the four bands, packed

// The steps of one frame, in the order vad_core_classify runs them.

// Sets the values that every frame starts from: bias, noise levels, ratios.
void vad_reset_frame_values(VadCoreState* core);

// Filter bank and differentiator: bands 0..3 of the frame land at scratch
// positions 0..15, 48..63, 64..95 and 96..159.
void vad_filter_bank(VadCoreState* core, const int16_t* frame, int16_t* scratch);

// Band energies over four subframes each; the last subframe counts half in
// this frame and whole in the next.
void vad_band_energies(VadCoreState* core, const int16_t* scratch, int32_t* energy);

// Per-band noise levels from the frame's energies.
void vad_noise_levels(VadCoreState* core, const int32_t* energy);

// Q8 energy-to-noise ratios into ratio, and the frame's signal-to-noise
// measure: three times the RMS of the band log-ratios (about dB, Q7).
int32_t vad_snr_measure(const int32_t* energy, const int32_t* noise, int32_t* ratio);

// Two-band split of n samples (n even) through a pair of first-order
// allpass sections. low may be the same array as in.
void vad_split(const int16_t* in, int n, int32_t state[2], int16_t* low, int16_t* high);

// Classifies frame[0..127]; returns the number of bands (0..4) whose quality
// moved away from kVadQualityAtStart.
int32_t vad_core_classify(VadCoreState* core, const int16_t* frame);

}  // namespace ovu
