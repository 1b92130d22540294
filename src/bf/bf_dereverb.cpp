// The dereverberation stage's entry points: its memory's size and its
// attachment with the tap count.
#include <cstdint>

#include "bf/bf_checks.h"
#include "bf/bf_config.h"
#include "bf/bf_state.h"
#include "common/log.h"
#include "ovu.h"
#include "spatial/dereverb.h"

using namespace ovu;

namespace {

bool taps_supported(uint32_t taps) { return taps >= OVU_DEREVERB_TAPS_MIN && taps <= OVU_DEREVERB_TAPS_MAX; }

}  // namespace

// Returns a byte count, not a status, so 0 is the refusal: an unsupported rate or tap count is
// logged and never reaches the size computation.
extern "C" uint32_t OvuBf_GetDereverbBufferSize(uint32_t sample_rate, uint32_t taps) {
    if (!bf_sample_rate_supported(sample_rate)) {
        ovu_log<Msg::kBfSampleRate>();
        return 0;
    }
    if (!taps_supported(taps)) {
        ovu_log<Msg::kBfDereverbTaps>(OVU_DEREVERB_TAPS_MIN, OVU_DEREVERB_TAPS_MAX);
        return 0;
    }
    return dereverb_buffer_bytes(sample_rate, static_cast<int>(taps));
}

// Every check comes before the first write to the link, so a refused call leaves an earlier
// attachment as it was.
extern "C" uint32_t OvuBf_Setdereverb(void* handle, uint32_t taps, void* buffer, uint32_t bytes) {
    auto* state = static_cast<BfState*>(handle);
    if (const uint32_t status = bf_check_handle(state, "OvuBf_Setdereverb"); status != BF_OK) return status;
    // Zero taps detaches the stage by clearing the link; buffer and bytes are not looked at, so
    // NULL and 0 will do. This must stay ahead of the range check.
    if (taps == 0) {
        state->dereverb = DereverbLink{};
        return BF_OK;
    }
    if (!taps_supported(taps)) {
        ovu_log<Msg::kBfDereverbTaps>(OVU_DEREVERB_TAPS_MIN, OVU_DEREVERB_TAPS_MAX);
        return BF_ERR_DEREVERB_TAPS;
    }
    if (buffer == nullptr) {
        ovu_log<Msg::kBfNullDereverbBuffer>();
        return BF_ERR_NULL_DEREVERB_BUFFER;
    }
    if (reinterpret_cast<std::uintptr_t>(buffer) % OVU_DEREVERB_BUFFER_ALIGNMENT != 0) {
        ovu_log<Msg::kBfDereverbMisaligned>(OVU_DEREVERB_BUFFER_ALIGNMENT);
        return BF_ERR_DEREVERB_MISALIGNED;
    }
    // The layout follows the handle's rate: a handle OvuBf_Run would refuse
    // has none.
    if (const uint32_t status = bf_check_init_param(state); status != BF_OK) return status;
    // Sized from the handle's own rate by the same function OvuBf_GetDereverbBufferSize uses, so
    // the caller should ask there with that rate and tap count.
    const uint32_t needed = dereverb_buffer_bytes(state->sample_rate, static_cast<int>(taps));
    if (bytes < needed) {
        ovu_log<Msg::kBfDereverbBufferSize>(bytes, needed);
        return BF_ERR_DEREVERB_BUFFER_SIZE;
    }
    state->dereverb.state = dereverb_init(buffer, state->sample_rate, static_cast<int>(taps));
    // Records the size the caller gave, which may exceed what is needed.
    state->dereverb.bytes = bytes;
    return BF_OK;
}
