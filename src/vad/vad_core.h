// The detector core: classifies one 128-sample frame by its subband
// energies against a noise level, and returns how many of the four bands
// changed their quality value in this frame.
#pragma once

#include <cstdint>
#include <type_traits>

#include "ovu.h"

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
    uint8_t floor_gain;               // the level-relative floor's gain, sixteenths of a doubling
    uint8_t floor_pad;                // keeps the following words aligned
    int32_t noise_level[4];           // per band, set anew every frame
    int32_t inv_noise_level[4];       // 2147483647 / noise level, per band
    int32_t noise_bias[4];            // 50, 25, 16, 12; set every frame
    int32_t warmup_count;             // frames seen in the warm-up, 0..51
    int32_t snr_baseline;             // sum, then average, of the measure (Q7)
    // The level-relative floor (vad_set_floor), off (0) unless asked for:
    int32_t floor_margin;             // Q7 log2 of the margin of the background under the fixed floor
    int32_t background;               // Q7 log2 of the background's energy; kVadNoBackground before a frame
};
static_assert(sizeof(VadCoreState) == 124);
static_assert(std::is_trivially_copyable_v<VadCoreState>);

inline constexpr int kVadScratchSamples = 160;  // the four bands, packed

// The level-relative floor. The specified core compares each band's energy
// with fixed noise levels (5000, 2500, 1600 and 1200 at the start of every
// frame) and scales its activity by the energy's absolute excess over
// them, so it reacts only to loud input: harmonic bursts peaking near -12
// dBFS, whatever the background. With the floor, the frame's samples are
// raised (limited to 16 bits) before the core by the gain that brings the
// input's background (its frame power, tracked as its minimum, rising by
// one Q7 step (0.0235 dB) a frame while above it) to `margin` under the
// level the core reacts to (a power of 2^23, -21 dBFS), from 0 to
// kVadFloorMaxGain sixteenths of a doubling (0.38 dB each, 48 dB in all),
// moving by one sixteenth a frame toward it (the filters' states carry
// over). A talker that stands the margin over the background is heard as
// a loud one, at any level; an input whose background is that loud
// already is left as the specified core hears it. Off, the core is the
// specified one.
inline constexpr int32_t kVadFloorMaxGain = 128;
// 2^(i / 16) in Q14: round(16384 * 2^(i / 16)).
inline constexpr int32_t kVadFloorSixteenths[16] = {16384, 17109, 17867, 18658, 19484, 20347, 21247, 22188,
                                                    23170, 24196, 25268, 26386, 27554, 28774, 30048, 31379};
inline constexpr int32_t kVadReactingPowerLog = 23 * 128;   // Q7 log2 of that power
inline constexpr int32_t kVadNoBackground = 0x7FFFFFFF;     // before the first frame
inline constexpr int32_t kVadFloorDbMin = OVU_VAD_FLOOR_DB_MIN, kVadFloorDbMax = OVU_VAD_FLOOR_DB_MAX;
// Turns the floor on with a margin in whole dB (kVadFloorDbMin to
// kVadFloorDbMax), or off with 0; a change of margin keeps the background.
void vad_set_floor(VadCoreState* core, int32_t margin_db);

// Tracks the background and gives the frame raised by the floor's gain,
// in `lifted`.
void vad_lift_frame(VadCoreState* core, const int16_t* frame, int16_t* lifted);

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
