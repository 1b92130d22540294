// The echo canceller's filters: per group of four bins and per microphone,
// the filter over the reference frames, the error, the observation noise
// and the Kalman update. A group's update is computed on its turn (its
// gain and errors kept in `pending`) and carried out in the next frame's
// pass over its weights, just before they filter that frame: each weight
// is read and written once a frame.
#include <cstring>

#include "aec/echo.h"
#include "aec/echo_parts.h"
#include "kernels/kernels.h"

namespace ovu {
namespace {

// The filter's prior: per tap, the microphones' power over the reference's
// (the whole path's gain if every microphone held only echo), over the
// taps at the start, and as a floor after it.
constexpr float kPriorStart = 1.0f;   // times 1 / taps
constexpr float kPriorFloor = 1e-4f;

void cancel(EchoState& echo, std::span<Complex[kMics], kBins> mic_spectrum) {
    const EchoLayout& l = echo.layout;
    // The reference heard in this frame counts toward the delay and the
    // prior.
    const bool heard = echo.heard != 0;
    if (heard) {
        ++echo.active_frames;
        echo_follow_delay(echo, mic_spectrum);
        if (echo.delay >= 0 && --echo.start_check <= 0) {
            echo.start_check = echo_frames_of(kEchoStartCheckSeconds, echo.sample_rate);
            echo_check_start(echo);
        }
    }
    // An update carried from the last frame needs the reference one frame
    // older than this frame's, in the same filter positions.
    if (echo.cancelled_hop != echo.reference_hops - 1) std::memset(echo.pending, 0, sizeof echo.pending);
    echo.cancelled_hop = echo.reference_hops;
    const float* x[kEchoMaxTaps + 1];
    const float* ring = echo_array<float>(echo, l.ring_at);
    const size_t row_floats = static_cast<size_t>(2 * 4 * l.groups);
    for (int t = 0, slot = echo_wrap(echo.ring_slot - echo.filter_start, l.ring); t <= l.taps;
         ++t, slot = slot == 0 ? l.ring - 1 : slot - 1) {
        x[t] = ring + static_cast<size_t>(slot) * row_floats;  // the row filter_start + t frames back
    }
    if (heard && echo.fresh_frames > 0) --echo.fresh_frames;
    const float share = echo.fresh_frames > 0 ? kPriorStart / static_cast<float>(l.taps) : kPriorFloor;
    // Each group's turn to take an update comes once in every `every`
    // frames (in turn, so that the work per frame stays even); at the start
    // and after a new delay on every frame.
    const int every = echo.fresh_frames > 0 ? 1 : l.update_every;
    const int turn = echo.reference_hops % every;
    const float power_keep = echo.power_keep[every == 1 ? 0 : 1];
    const kernels::EchoFilterRows rows{echo_array<float>(echo, l.weights_at),
                                       echo_array<float>(echo, l.covariance_at),
                                       echo_array<float>(echo, l.pending_at),
                                       echo.pending,
                                       echo.noise_power,
                                       echo.misadjustment,
                                       echo.mic_power,
                                       echo.reference_power,
                                       x,
                                       l.bins,
                                       l.taps,
                                       l.short_from,
                                       l.short_taps};
    kernels::echo_filters(rows, {echo.a2, echo.noise_keep, share, power_keep, every, turn, heard}, mic_spectrum.data(),
                          echo.echo_estimate);
}

}  // namespace

void echo_cancel(EchoState& echo, std::span<Complex[kMics], kBins> mic_spectrum) { cancel(echo, mic_spectrum); }

}  // namespace ovu
