// The beamformer's state record. It sits at the start of the caller's
// working buffer; the handle is the buffer's address. The FFT configuration
// area follows at a fixed offset.
//
// The record is the handle's own fields (the configuration, the magic and
// the state words) followed by one record per stage, each defined in its
// stage's header, and the frame's scratch. Only src/bf knows this record;
// the stages are given their own records and plain data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "aec/echo.h"
#include "common/constants.h"
#include "fft/fft_engine.h"
#include "fft/stft.h"
#include "level/level.h"
#include "ns/ns_state.h"
#include "ovu.h"
#include "spatial/beam.h"
#include "spatial/covariance.h"
#include "spatial/direction.h"
#include "spatial/geometry.h"
#include "vad/vad_state.h"

namespace ovu {

inline constexpr uint32_t kBfMagic = 0x30513057;  // "W0Q0" read as a little-endian word

// Bytes reserved for the state; the FFT configuration area starts here.
inline constexpr uint32_t kBfStateBytes = 950900;

// Values of the three state words.
inline constexpr int32_t kInitNone = 0, kInitDone = 1;
inline constexpr int32_t kConfigStoring = 0, kConfigInForce = 1, kConfigNever = 2;
inline constexpr int32_t kRunBusy = 0, kRunIdle = 1, kRunNever = 2;

// The rows one frame writes before it reads them; nothing in them carries
// over to the next frame.
struct FrameScratch {
    float work_frame[kFftSize + 2];      // a frame, or a packed spectrum, in transit
    float reserved[2];                   // the spectra start on 16 bytes
    Complex mic_spectrum[kBins][kMics];  // bin-major: the four microphones per bin
    Complex beam_spectrum[kBins];
    float reserved_ns[2];                // the suppressor's rows start on 16 bytes
    NsScratch ns;                        // the suppressor's rows
};

// Follow mode: how long the direction estimate has stood, confidently, away
// from the look direction. A multiple of 16 bytes, so that the frame's
// scratch after it keeps its rows on 16.
struct FollowState {
    int32_t on;           // 1: the look follows the estimate (OvuBf_Setfollow)
    int32_t held_frames;  // frames in a row the estimate has stood away
    int32_t hold_frames;  // frames it must stand away for the look to move
    int32_t reserved[5];  // the frame's scratch after it starts on 16 bytes
};
static_assert(sizeof(FollowState) % 16 == 0);

// The echo canceller's memory, a block of the caller's that
// OvuBf_SetEchoBuffer attaches (NULL: none, and no cancellation). The
// pointer takes eight bytes on every target.
struct EchoLink {
    alignas(8) EchoState* state;
    uint32_t bytes;       // the block's size as given
    int32_t reserved[1];  // the frame's scratch after it starts on 16 bytes
};
static_assert(sizeof(EchoLink) == 16);

struct BfState {
    // The handle's fields, at the offsets the interface fixes.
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

    int32_t init_state;
    int32_t config_state;
    int32_t run_state;

    // The stages' records, in the order a frame reaches them.
    FftEngine fft;
    StftState stft;
    CovState cov;
    BeamState beam;
    NsState ns;
    DirectionState direction;
    FollowState follow;
    EchoLink echo;
    LevelState level;  // gain control (off unless OvuBf_Setlevel turns it on)
    FrameScratch scratch;
    VadState vad;  // the built-in detector (1060 bytes, so last)
};
static_assert(std::is_trivially_copyable_v<BfState>);
static_assert(sizeof(BfState) <= kBfStateBytes, "state must fit before the FFT area");
static_assert(offsetof(BfState, magic) == 76);
// The records' rows start on 16 bytes from the buffer's start.
static_assert(offsetof(BfState, stft) % 16 == 0 && offsetof(BfState, cov) % 16 == 0 &&
              offsetof(BfState, beam) % 16 == 0 && offsetof(BfState, ns) % 16 == 0 &&
              offsetof(BfState, scratch.mic_spectrum) % 16 == 0 && offsetof(BfState, scratch.ns) % 16 == 0 &&
              offsetof(BfState, direction) % 16 == 0);
static_assert(alignof(BfState) <= OVU_BF_BUFFER_ALIGNMENT, "the header promises this alignment");
// The transform's frame on the 8 bytes FFT_Exec needs.
static_assert(offsetof(BfState, scratch.work_frame) % 8 == 0);
// The interface fixes the handle's fields above and the state's 950900
// bytes (kBfStateBytes); the records behind the handle's fields may change
// size within that, as long as the rows keep their alignment.

// The bytes of the state region after the record: reserved for state to
// come, cleared by initialisation and reset like the rest.
inline constexpr size_t kBfReservedBytes = kBfStateBytes - sizeof(BfState);

// What the steering vectors of a handle depend on.
inline SteeringGeometry bf_steering_geometry(const BfState& state) {
    return {state.sample_rate, state.sound_speed, state.mic_position, state.beam.look_degrees};
}

// The steering vectors brought up to date after a change of positions,
// look direction or speed of sound (which mark them out of date): once, before the
// next weight solve, never on a frame that finds them current.
inline void bf_refresh_steering(BfState& state) {
    if (state.beam.steering_valid == 1) return;
    bf_set_steering(state.beam, bf_steering_geometry(state));
    state.beam.steering_valid = 1;
}

// The averaging the handle's configuration selects.
inline CovAveraging bf_averaging(const BfState& state) {
    return state.noise_estimation != 0 ? CovAveraging::kSliding : CovAveraging::kExponential;
}

}  // namespace ovu
