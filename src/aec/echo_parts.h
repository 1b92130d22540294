// What the echo canceller's files share: its time constants, the arrays of
// its block, and the steps one file runs for another.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "aec/echo.h"
#include "common/constants.h"
#include "kernels/kernels.h"

namespace ovu {

inline constexpr double kEchoHopSamples = kFrameSamples;

// Time constants, seconds, turned into weights per frame at the rate.
inline constexpr double kEchoPathMemorySeconds = 0.6;     // A^2 = e^(-hop / this): how long the echo path is trusted
inline constexpr double kEchoNoiseMemorySeconds = 0.016;  // the observation noise follows the error this fast
inline constexpr double kEchoPowerMemorySeconds = 1.0;    // the long-term powers of the filter's prior
inline constexpr double kEchoDelayMemorySeconds = 0.5;    // the delay correlation
inline constexpr double kEchoBandMeanSeconds = 0.1;       // the bands' mean log power: the correlation sees their
                                                          // fluctuations within a tenth of a second, which a
                                                          // reverberant room smears less than slow ones
inline constexpr double kEchoLeakMemorySeconds = 1.0;     // the leakage's statistics
inline constexpr double kEchoTailDecaySeconds = 0.15;     // the residual's 60 dB decay beyond the filter
inline constexpr double kEchoTalkSeconds = 0.022;         // the talker's share of the residual, smoothed
inline constexpr double kEchoDelayHoldSeconds = 0.3;      // a better delay must lead this long to be taken
inline constexpr double kEchoDelayStartSeconds = 0.25;    // reference heard before a first delay is taken
inline constexpr double kEchoFreshSeconds = 0.5;          // the start's prior, at the start and after a new delay
inline constexpr double kEchoStartCheckSeconds = 0.25;    // heard frames between two checks of the filter's start

using kernels::kEchoTinyPower;
inline constexpr float kEchoBandFloor = 1.0f;  // power floor before a band's log, 16-bit units squared

// Weights of a group: [tap][mic][re, im][the group's four bins].
using kernels::kEchoGroupTapFloats;

inline float echo_per_frame(double seconds, uint32_t rate) {
    return static_cast<float>(std::exp(-kEchoHopSamples / (seconds * static_cast<double>(rate))));
}

inline int echo_frames_of(double seconds, uint32_t rate) {
    return static_cast<int>(std::ceil(seconds * static_cast<double>(rate) / kEchoHopSamples - 1e-9));
}

// i taken into 0 .. n - 1, for i within n of that range (no division:
// 32-bit ARM has none in hardware).
inline int echo_wrap(int i, int n) { return i < 0 ? i + n : (i >= n ? i - n : i); }

template <class T>
inline T* echo_array(EchoState& echo, uint32_t at) {
    return reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(&echo) + at);
}
template <class T>
inline const T* echo_array(const EchoState& echo, uint32_t at) {
    return reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(&echo) + at);
}

// The ring's row of the reference frame `back` frames before the newest:
// (re, im) of each bin.
inline const float* echo_ring_row(const EchoState& echo, int back) {
    const EchoLayout& l = echo.layout;
    return echo_array<float>(echo, l.ring_at) + static_cast<size_t>(echo_wrap(echo.ring_slot - back, l.ring)) * 2 * 4 * l.groups;
}

// Band log powers of a spectrum (stride complex values apart) over the
// delay bands.
void echo_band_logs(const EchoState& echo, const Complex* spectrum, int stride, float* out);

// The filters moved on by `by` frames of bulk delay: tap t takes what tap
// t + by held; the taps that come in start from nothing, and no update is
// carried over.
void echo_shift_filters(EchoState& echo, int by);

// The delay correlation taken one frame on, from microphone 0's spectrum,
// and the found delay moved where another leads long enough.
void echo_follow_delay(EchoState& echo, std::span<const Complex[kMics], kBins> mic_spectrum);

// The filter's start moved earlier by the margin when its first frame holds
// a good share of its energy (the echo arrives before it).
void echo_check_start(EchoState& echo);

}  // namespace ovu
