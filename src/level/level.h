// Gain control: a speech-gated digital gain that brings the active speech
// level of the output toward a target, after the noise suppressor.
//
// Per frame of 128 output samples:
//  1. The frame's power (mean square, 16-bit units) gives an envelope that
//     falls at once and rises by half the difference per frame. The noise
//     floor is the envelope's minimum over the last kFloorSeconds (the
//     minima of sub-windows of kSubwindowSeconds), so a floor that rises
//     is followed within that time; the envelope's range over the last one
//     or two sub-windows tells a level that moves (speech) from one that
//     stands (noise, also after a step).
//  2. The frame's weight as speech: 0 while the range stays under
//     kSpeechRangeDb, else by the envelope's height over the floor, 0 up to
//     kSpeechLowDb, 1 from kSpeechHighDb, linear in dB between; and once
//     there is a speech level, at most 1 down to the active margin under
//     it, falling to 0 kSpeechDepthDb further down (a blip of the
//     suppressor's residue over a floor near digital silence is no speech).
//  3. As ITU-T P.56 counts activity, speech is a frame of full weight
//     whose power is within the active level's margin (15.9 dB) of the
//     speech level, and the kHangoverSeconds after one. On speech the
//     speech level (an average of those frames' power over about
//     kSpeechLevelSeconds) takes the frame in, and the speech gain moves toward the
//     target over that level: up by at most kGainRiseDbPerSecond, down by
//     at most kGainFallDbPerSecond of speech, within kMinGainDb and the
//     caller's maximum. Pauses, noise and weak frames leave both alone.
//  4. The gain of the frame lies between the pause gain and the speech
//     gain by the weight (in dB). The pause gain is the speech gain
//     limited to kPauseGainMaxDb and to what the suppressor removed in
//     pauses (measured by the frame driver), so gain control never raises
//     the floor of the pauses above the suppressor's input, nor by more
//     than 2 dB above the output without it (3 dB with the ramps into
//     and out of the pauses).
//  5. The gain moves from the last frame's to this frame's linearly over
//     the frame's first kRampSamples (so a pause gets its own gain at
//     once, not the speech's); a limiter holds every sample at or below
//     kCeilingDbfs (its gain falls at once where a sample would pass it,
//     ramps down toward such a sample within the frame, and recovers with
//     kLimiterReleaseSeconds), so nothing reaches full scale.
//
// The record is the stage's whole state; the frame driver calls
// level_apply on every processed frame while it is on.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "common/constants.h"

namespace ovu {

inline constexpr double kSubwindowSeconds = 0.25;     // the floor's and the range's sub-windows
inline constexpr int kFloorSubwindows = 6;             // the floor: the minimum over 1.5 to 1.75 s
inline constexpr double kSpeechRangeDb = 6.0;          // speech moves the envelope by more than this
inline constexpr double kSpeechLowDb = 8.0;            // envelope over the floor: no speech weight up to it
inline constexpr double kSpeechHighDb = 16.0;          // full speech weight from it
inline constexpr double kActiveMarginDb = 15.9;        // P.56: active frames lie within it of the level
inline constexpr double kSpeechDepthDb = 6.0;          // no speech weight this far below the margin
inline constexpr double kSpeechLevelSeconds = 1.0;     // memory of the speech level, seconds of speech
inline constexpr double kHangoverSeconds = 0.2;        // P.56: activity holds this long after speech
inline constexpr double kGainRiseDbPerSecond = 10.0;   // release: the speech gain rises at most this fast
inline constexpr double kGainFallDbPerSecond = 20.0;   // attack: it falls at most this fast
inline constexpr double kMinGainDb = -20.0;            // the most a loud talker is lowered
inline constexpr double kPauseGainMaxDb = 2.0;         // the most the pauses are raised
inline constexpr double kCeilingDbfs = -1.0;           // the limiter's ceiling
inline constexpr double kLimiterReleaseSeconds = 0.05; // its recovery's time constant
inline constexpr int kLimiterAttackSamples = 32;       // its ramp down toward a peak within a frame
inline constexpr int kRampSamples = 32;                // the gain's ramp from one frame's to the next

struct LevelState {
    int32_t on;               // 1: gain control runs on every processed frame
    int32_t speech_frames;    // frames the speech level has taken in (counted up to its memory)
    float target_power;       // the target active level as a power, 16-bit units squared
    float max_gain_db;        // the caller's largest speech gain
    float envelope;           // the frame power's envelope; 0 before the first frame
    float floor_min[kFloorSubwindows];  // the envelope's minima of the last sub-windows, newest first
    float window_min;         // the envelope's minimum and maximum in the current sub-window
    float window_max;
    float last_min;           // and in the one before
    float last_max;
    int32_t window_frames;    // frames in the current sub-window
    float speech_level;       // the active speech level, a power; 0 before the first speech
    float speech_gain_db;     // the gain speech gets
    float pause_removal;      // the suppressor's power removal in pauses (1: nothing removed)
    float applied_gain;       // the linear gain at the end of the last frame
    float limiter_gain;       // the limiter's gain at the end of the last frame
    // Per-frame steps at the handle's rate, set with the target.
    float gain_rise_db;       // dB per frame of speech
    float gain_fall_db;
    float limiter_release;    // share of the way back to 1 per sample
    int32_t level_frames;     // frames of the speech level's memory
    int32_t subwindow_frames; // frames of a sub-window
    int32_t hangover_frames;  // frames of the hangover
    int32_t hangover_left;    // frames of it still to run
    int32_t reserved[4];      // a multiple of 16 bytes
};
static_assert(sizeof(LevelState) % 16 == 0, "the records after it keep their rows on 16 bytes");
static_assert(std::is_trivially_copyable_v<LevelState>);

// Turns gain control on toward target_dbfs (the active speech level's
// RMS, dBFS) with the speech gain at most max_gain_db, at sample_rate. A
// stage that was off starts afresh (unity gain, no level yet); one that
// was on keeps what it has learnt, its speech gain brought within the new
// limits.
void level_configure(LevelState& level, float target_dbfs, float max_gain_db, uint32_t sample_rate);

// One frame: output holds the suppressor's final samples and is rewritten
// with the gain applied. suppressor_removal is the power the suppressor
// pass took out of this frame (its input's over its output's, 1 or more
// when it removed something).
void level_apply(LevelState& level, std::span<int16_t, kFrameSamples> output, float suppressor_removal);

}  // namespace ovu
