// The suppressor's late reverberation: OvuBf_Setreverb and the decay-time
// estimate's getter, OvuBf_Get_Reverberation.
#include <cstdint>

#include "bf/bf_checks.h"
#include "bf/bf_state.h"
#include "common/log.h"
#include "ns/ns_reverb.h"
#include "ovu.h"

using namespace ovu;

// Switches the late reverberation step and reports the decay time it has estimated. While the
// switch is on, the frame driver runs the suppressor stage by stage and updates this record just
// before the gain is computed.
extern "C" uint32_t OvuBf_Setreverb(void* handle, uint32_t on) {
    auto* state = static_cast<BfState*>(handle);
    if (const uint32_t status = bf_check_handle(state, "OvuBf_Setreverb"); status != BF_OK) return status;
    if (on > 1) {
        ovu_log<Msg::kBfReverb>();
        return BF_ERR_REVERB;
    }
    // Configured only when going from off to on, so a repeated call with 1 does not set up a
    // running estimate afresh.
    if (on == 1 && state->reverb.on == 0) ns_reverb_configure(state->reverb, state->sample_rate);
    state->reverb.on = static_cast<int32_t>(on);
    return BF_OK;
}

extern "C" uint32_t OvuBf_Get_Reverberation(void* handle, float* rt60_seconds) {
    // As OvuBf_Get_Direction: the handle's NULL test, then the output.
    if (const uint32_t status = bf_check_not_null(handle); status != BF_OK) return status;
    if (rt60_seconds == nullptr) {
        ovu_log<Msg::kBfNullReverb>();
        return BF_ERR_NULL_REVERB;
    }
    const auto* state = static_cast<const BfState*>(handle);
    if (const uint32_t status = bf_check_handle(state, "OvuBf_Get_Reverberation"); status != BF_OK) return status;
    const float rt60 = ns_reverb_rt60(state->reverb);
    // Written as a negated comparison so that a NaN also counts as no estimate; the output is then
    // not written.
    if (state->reverb.on == 0 || !(rt60 > 0.0f)) return BF_NO_REVERB_ESTIMATE;
    *rt60_seconds = rt60;
    return BF_OK;
}
