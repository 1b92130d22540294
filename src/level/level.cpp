#include "level/level.h"

#include <cmath>
#include <cstdint>

namespace ovu {
namespace {

constexpr double kFullScale = 32768.0;  // 16-bit units per unit sample
// The floor never falls below the power of 16-bit rounding noise (1/12 of
// a step squared, -101 dBFS): a digital zero does not make everything
// above it speech.
constexpr float kFloorMinPower = 1.0f / 12.0f;
// The pauses' removal follows the suppressor with this share per frame.
constexpr float kRemovalSmoothing = 0.05f;

double db_to_power(double db) { return std::pow(10.0, db / 10.0); }

// The limiter's ceiling in 16-bit units: the whole number at or under
// 32767 * 10^(kCeilingDbfs / 20) = 29203.6, so that no sample rounds past it.
constexpr float kCeiling = 29203.0f;
static_assert(kCeilingDbfs == -1.0, "kCeiling is written for -1 dBFS");
// The limiter's gain counts as back at 1 from here.
constexpr float kLimiterRest = 0.9999f;

// The pauses' largest gain as a power: 10^(kPauseGainMaxDb / 10).
constexpr double kPauseGainMaxPower = 1.5848931924611136;
static_assert(kPauseGainMaxDb == 2.0, "kPauseGainMaxPower is written for 2 dB");

// To the nearest whole number, halves away from zero: |v| is below 32767.
int16_t rounded(float v) { return static_cast<int16_t>(v >= 0.0f ? v + 0.5f : v - 0.5f); }

float clamp(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }

// The envelope's minimum over the floor's sub-windows, and its range over
// the current and the last sub-window, after taking in this frame's.
void track_envelope(LevelState& level, float& floor_power, float& range) {
    const float e = level.envelope;
    if (level.window_frames == 0) {
        level.window_min = level.window_max = e;
    } else {
        level.window_min = e < level.window_min ? e : level.window_min;
        level.window_max = e > level.window_max ? e : level.window_max;
    }
    floor_power = level.window_min;
    for (const float m : level.floor_min) floor_power = m >= 0.0f && m < floor_power ? m : floor_power;
    if (floor_power < kFloorMinPower) floor_power = kFloorMinPower;
    const float low = level.last_min >= 0.0f && level.last_min < level.window_min ? level.last_min : level.window_min;
    const float high = level.last_max > level.window_max ? level.last_max : level.window_max;
    range = high / (low > kFloorMinPower ? low : kFloorMinPower);
    if (++level.window_frames < level.subwindow_frames) return;
    // The sub-window is complete: it becomes the newest of the floor's.
    for (int i = kFloorSubwindows - 1; i > 0; --i) level.floor_min[i] = level.floor_min[i - 1];
    level.floor_min[0] = level.window_min;
    level.last_min = level.window_min;
    level.last_max = level.window_max;
    level.window_frames = 0;
}

// A weight from 0 to 1 by where `db` lies from `low` to `high`.
float ramp(double db, double low, double high) { return clamp(static_cast<float>((db - low) / (high - low)), 0.0f, 1.0f); }

// The frame's weight as speech, from its envelope's range, its height over
// the floor and, once there is a speech level, its depth under it.
float speech_weight(const LevelState& level, float floor_power, float range) {
    if (static_cast<double>(range) < db_to_power(kSpeechRangeDb)) return 0.0f;
    const double envelope_db = 10.0 * std::log10(static_cast<double>(level.envelope));
    const double floor_db = 10.0 * std::log10(static_cast<double>(floor_power));
    const float over_floor = ramp(envelope_db - floor_db, kSpeechLowDb, kSpeechHighDb);
    if (level.speech_level <= 0.0f) return over_floor;
    const double level_db = 10.0 * std::log10(static_cast<double>(level.speech_level));
    const float under_level = ramp(envelope_db - level_db, -kActiveMarginDb - kSpeechDepthDb, -kActiveMarginDb);
    return over_floor < under_level ? over_floor : under_level;
}

// A frame of full weight within the margin of the speech level, and the
// hangover after one, update the level and move the speech gain toward the
// target.
void follow_speech(LevelState& level, float weight, float power) {
    const bool within = level.speech_level <= 0.0f ||
                        static_cast<double>(power) >= static_cast<double>(level.speech_level) / db_to_power(kActiveMarginDb);
    if (weight >= 1.0f && within) {
        level.hangover_left = level.hangover_frames;
    } else if (level.hangover_left > 0) {
        --level.hangover_left;
    } else {
        return;
    }
    // A running mean over the first frames, then an exponential average.
    if (level.speech_frames < level.level_frames) ++level.speech_frames;
    const float share = 1.0f / static_cast<float>(level.speech_frames);
    level.speech_level += share * (power - level.speech_level);
    const double wanted = 10.0 * std::log10(static_cast<double>(level.target_power) / static_cast<double>(level.speech_level));
    const float goal = clamp(static_cast<float>(wanted), static_cast<float>(kMinGainDb), level.max_gain_db);
    level.speech_gain_db = clamp(goal, level.speech_gain_db - level.gain_fall_db, level.speech_gain_db + level.gain_rise_db);
}

}  // namespace

void level_configure(LevelState& level, float target_dbfs, float max_gain_db, uint32_t sample_rate) {
    if (level.on == 0) {
        level = LevelState{};
        level.on = 1;
        level.pause_removal = 1.0f;
        level.applied_gain = 1.0f;
        level.limiter_gain = 1.0f;
        for (float& m : level.floor_min) m = -1.0f;  // no sub-window yet
        level.last_min = -1.0f;
    }
    const double amplitude = std::pow(10.0, static_cast<double>(target_dbfs) / 20.0) * kFullScale;
    level.target_power = static_cast<float>(amplitude * amplitude);
    level.max_gain_db = max_gain_db;
    level.speech_gain_db = clamp(level.speech_gain_db, static_cast<float>(kMinGainDb), max_gain_db);
    const double frame_seconds = static_cast<double>(kFrameSamples) / static_cast<double>(sample_rate);
    level.subwindow_frames = static_cast<int32_t>(std::lround(kSubwindowSeconds / frame_seconds));
    level.hangover_frames = static_cast<int32_t>(std::lround(kHangoverSeconds / frame_seconds));
    level.gain_rise_db = static_cast<float>(kGainRiseDbPerSecond * frame_seconds);
    level.gain_fall_db = static_cast<float>(kGainFallDbPerSecond * frame_seconds);
    level.limiter_release = static_cast<float>(1.0 - std::exp(-1.0 / (kLimiterReleaseSeconds * sample_rate)));
    level.level_frames = static_cast<int32_t>(std::lround(kSpeechLevelSeconds / frame_seconds));
}

void level_apply(LevelState& level, std::span<int16_t, kFrameSamples> output, float suppressor_removal) {
    // The power in whole numbers (exact: 128 squares stay below 2^38), and
    // the peak for the limiter.
    int64_t sum = 0;
    int32_t peak = 0;
    for (const int16_t s : output) {
        sum += static_cast<int32_t>(s) * s;
        const int32_t magnitude = s < 0 ? -static_cast<int32_t>(s) : s;
        peak = magnitude > peak ? magnitude : peak;
    }
    const float power = static_cast<float>(static_cast<double>(sum) / kFrameSamples);

    // 1. The envelope, the floor under it and its range.
    level.envelope = power < level.envelope ? power : level.envelope + 0.5f * (power - level.envelope);
    float floor_power = 0.0f, range = 0.0f;
    track_envelope(level, floor_power, range);

    // 2 and 3. The frame's weight; speech moves the level and the gain,
    // pauses tell what the suppressor removes.
    const float weight = speech_weight(level, floor_power, range);
    follow_speech(level, weight, power);
    if (weight <= 0.0f) level.pause_removal += kRemovalSmoothing * (suppressor_removal - level.pause_removal);

    // 4. The frame's gain between the pauses' and the speech's.
    const double removal = level.pause_removal > 1.0f ? level.pause_removal : 1.0;
    double pause_db = removal >= kPauseGainMaxPower ? kPauseGainMaxDb : 10.0 * std::log10(removal);
    const double speech_db = level.speech_gain_db;
    if (pause_db > speech_db) pause_db = speech_db;
    const double gain_db = pause_db + static_cast<double>(weight) * (speech_db - pause_db);
    const float gain = static_cast<float>(std::pow(10.0, gain_db / 20.0));

    // 5. The ramp from the last frame's gain, and the limiter.
    const float start = level.applied_gain;
    const float step = (gain - start) / static_cast<float>(kRampSamples);
    const auto ramp_at = [&](int t) { return t < kRampSamples ? start + step * static_cast<float>(t + 1) : gain; };
    level.applied_gain = gain;
    const float most = start > gain ? start : gain;
    if (level.limiter_gain >= 1.0f && static_cast<float>(peak) * most <= kCeiling) {
        // No sample reaches the ceiling and the limiter is at rest.
        for (int t = 0; t < kFrameSamples; ++t) output[t] = rounded(static_cast<float>(output[t]) * ramp_at(t));
        return;
    }
    float ramped[kFrameSamples];
    float limit[kFrameSamples];
    float held = level.limiter_gain;
    for (int t = 0; t < kFrameSamples; ++t) {
        ramped[t] = static_cast<float>(output[t]) * ramp_at(t);
        held += level.limiter_release * (1.0f - held);
        const float magnitude = std::fabs(ramped[t]);
        if (magnitude * held > kCeiling) held = kCeiling / magnitude;
        limit[t] = held;
    }
    // Back at rest once within a hair of 1.
    level.limiter_gain = held > kLimiterRest ? 1.0f : held;
    // Toward a peak the gain ramps down over the samples before it.
    constexpr float kAttackStep = 1.0f / kLimiterAttackSamples;
    for (int t = kFrameSamples - 2; t >= 0; --t) {
        if (limit[t] > limit[t + 1] + kAttackStep) limit[t] = limit[t + 1] + kAttackStep;
    }
    for (int t = 0; t < kFrameSamples; ++t) output[t] = rounded(clamp(ramped[t] * limit[t], -kCeiling, kCeiling));
}

}  // namespace ovu
