// The detector's state record. It lives in caller memory (standalone) or
// inside the beamformer's working buffer; the handle is its address.
#pragma once

#include <cstdint>
#include <type_traits>

#include "ovu.h"
#include "vad/vad_core.h"

namespace ovu {

inline constexpr int kVadFrameBufferSamples = OVU_VAD_FRAME_MAX;  // longest accepted frame
inline constexpr int kVadRingSlots = OVU_VAD_WINDOW_MAX;           // longest decision window

struct VadState {
    uint32_t sample_rate;     // Hz, as given at init; informational
    uint32_t channel_number;  // 1 mono, otherwise two channels averaged
    uint32_t point_number;    // samples per channel and frame
    int16_t frame[kVadFrameBufferSamples];  // the mono frame of the last run
    uint32_t window_length;   // decision window in frames; 0 = not configured
    uint32_t ring_position;   // one past the slot the last frame wrote
    int32_t threshold;        // speech when more voiced frames than this
    int32_t ring[kVadRingSlots];  // 1 voiced, 0 not, per recent frame
    VadCoreState core;
};
static_assert(sizeof(VadState) == 1060);
static_assert(std::is_trivially_copyable_v<VadState>);
static_assert(alignof(VadState) <= OVU_VAD_BUFFER_ALIGNMENT, "the header promises this alignment");

}  // namespace ovu
