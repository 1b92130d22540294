// Late reverberation for the suppressor: the room's tail estimated from
// the beam's own past power and added to the noise the gain works against.
//
// The tail follows the exponential decay of a diffuse field: the late
// reverberation's power in frame t is the power of frame t - T_l scaled by
// e^(-2 delta T_l), delta = 3 ln 10 / RT60 (E. A. P. Habets, "Single- and
// multi-microphone speech dereverberation using spectral enhancement", PhD
// thesis, TU Eindhoven, 2007, after K. Lebart, J. M. Boucher and P. N.
// Denbigh, "A new method based on spectral subtraction for speech
// dereverberation", Acta Acustica 87, 2001), with T_l = 50 ms: the early
// reflections are left to the speech. The past power is kept in bands of
// eight bins, every 8 ms (at 8 kHz every frame, 16 ms), and read between
// the bands' centres.
//
// RT60 is estimated blind, online: a room cannot make energy die away
// faster than its own decay, so over T_l the beam's band levels (500 Hz to
// 4 kHz, those that stood 20 dB or more above the suppressor's noise
// estimate T_l before) fall by at most about 60 T_l / RT60 dB; in free
// field speech offsets end within the window's own spread and the levels
// fall to the noise. The estimate of that largest fall is a low quantile
// (5 %) of a forgetting histogram of the falls seen, after R. Ratnam, D. L.
// Jones, B. C. Wheeler, W. D. O'Brien, C. R. Lansing and A. S. Feng, "Blind
// estimation of reverberation time", JASA 114(5), 2003, who take the
// fastest decays likewise. The histogram starts with the weight of a few
// seconds of speech on the largest fall (no room), so the tail stays off
// until the room has shown itself; and below an estimate of 0.14 s (free
// field, or a room whose tail 50 ms on is 30 dB down) no tail is added,
// reaching the whole estimate at 0.2 s. The falls 50 ms on are measured
// on the reverberant speech with the window's spread, so the estimate runs
// short of the room's RT60 (free field 0.09 to 0.13 s, rooms of RT60 0.25,
// 0.45 and 0.6 s 0.18, 0.23 and 0.26 s in the rooms suite's scenes), and
// the tail is taken twice as large as the estimate says.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "common/constants.h"
#include "ns/ns_state.h"

namespace ovu {

inline constexpr int kReverbBandBins = 8;                               // bins per band of the past power
inline constexpr int kReverbBands = (kBins - 1) / kReverbBandBins + 1;  // band centres at bins 0, 8, ..., 256
inline constexpr int kReverbSlots = 7;                                  // 8 ms steps kept: T_l (6) and the current
inline constexpr int kReverbFallClasses = 32;                           // the histogram's 1 dB classes, -32 to 0 dB

struct NsReverbState {
    int32_t on;              // 1: the tail is added (OvuBf_Setreverb)
    int32_t step_frames;     // frames per 8 ms step (1 at 8 and 16 kHz)
    int32_t frame_in_step;   // frames since the last step
    int32_t newest;          // ring slot of the newest step
    int32_t late_steps;      // T_l in steps
    int32_t band_lo;         // the bands the falls are read in: band_lo .. band_hi - 1
    int32_t band_hi;
    float step_seconds;      // seconds per step
    float rt60;              // the estimate, seconds (0 before there is one)
    float tail_scale;        // the tail's power over the power T_l before
    float histogram_weight;  // the histogram's total weight
    int32_t reserved[1];     // the rows after the scalars start on 16 bytes
    float past_power[kReverbSlots][kReverbBands + 3];  // the bands' power per step (3: padding to 16 bytes)
    float histogram[kReverbFallClasses];               // class c: falls of c - 32 to c - 31 dB
};
static_assert(std::is_trivially_copyable_v<NsReverbState>);
static_assert(sizeof(NsReverbState) % 16 == 0);

// Sets the steps for the rate and clears the estimate (off).
void ns_reverb_configure(NsReverbState& rv, uint32_t sample_rate);

// After the suppressor's noise update (stage 6), before its gain (stage 7):
// takes the frame's power into the past and the decay estimate, and adds
// beta times the tail to the noise power the gain reads.
void ns_reverb_update(NsReverbState& rv, NsState* ns, const NsScratch* frame);

// The decay-time estimate in seconds, 0 before there is one.
float ns_reverb_rt60(const NsReverbState& rv);

}  // namespace ovu
