// The echo canceller's entry points: its memory's size and attachment, the
// frame with playback, and the delay it has found.
#include <cstdint>

#include "aec/echo.h"
#include "bf/bf_checks.h"
#include "bf/bf_config.h"
#include "bf/bf_run.h"
#include "bf/bf_state.h"
#include "common/log.h"
#include "kernels/kernels.h"
#include "ovu.h"
#include "spatial/beam.h"

namespace ovu {

// Links the echo canceller to the handle and to the frame driver. A block attached by
// OvuBf_SetEchoBuffer is what OvuBf_Run_Playback and OvuBf_Get_EchoDelay need; without one both
// return BF_ERR_NO_ECHO_BUFFER. Within a frame, bf_echo_beam runs once the beam's weights are
// settled, and bf_echo_speech later picks the final gain. Both dereference the attached state
// untested, so the driver calls them only when it is set.
void bf_echo_beam(BfState& state, bool cancelled) {
    EchoState& echo = *state.echo.state;
    if (!cancelled) {
        // Cleared over all the bins, so that no earlier frame's estimate stays behind.
        for (int k = 0; k < kBins; ++k) echo.beam_echo[k] = {0.0f, 0.0f}, echo.beam_gain[k] = 0.0f;
        return;
    }
    const std::span<const Complex[kMics], kBins> estimate(echo.echo_estimate, kBins);
    bf_apply_weights(state.beam.weights, estimate, std::span<Complex, kBins>(echo.beam_echo, kBins));
    // Above the cancelled bins the filters have no error to weigh.
    kernels::echo_beam_gain(state.beam.weights, echo.beam_gain, echo.layout.bins);
}

// The canceller's verdict overrides the detector both ways. A voiced frame judged kFarEnd returns
// false, so the driver's final gain drops from 0.63 to output_gain times 0.63, 0.441 at the
// default 0.7.
bool bf_echo_speech(const BfState& state, bool cancelled, bool voiced) {
    if (!cancelled) return voiced;
    switch (state.echo.state->talk) {
        case EchoTalk::kTalker:
            return true;
        case EchoTalk::kFarEnd:
            return false;
        case EchoTalk::kUnknown:
            break;
    }
    return voiced;
}

}  // namespace ovu

using namespace ovu;

extern "C" uint32_t OvuBf_GetEchoBufferSize(uint32_t sample_rate) {
    if (!bf_sample_rate_supported(sample_rate)) {
        ovu_log<Msg::kBfSampleRate>();
        return 0;
    }
    return echo_buffer_bytes(sample_rate);
}

// OvuBf_Reset clears the link with the rest of the state, so the block must be attached again
// after it.
extern "C" uint32_t OvuBf_SetEchoBuffer(void* handle, void* echo_buffer, uint32_t bytes) {
    auto* state = static_cast<BfState*>(handle);
    if (const uint32_t status = bf_check_handle(state, "OvuBf_SetEchoBuffer"); status != BF_OK) return status;
    if (echo_buffer == nullptr) {
        state->echo = EchoLink{};
        return BF_OK;
    }
    if (reinterpret_cast<std::uintptr_t>(echo_buffer) % OVU_ECHO_BUFFER_ALIGNMENT != 0) {
        ovu_log<Msg::kBfEchoMisaligned>(OVU_ECHO_BUFFER_ALIGNMENT);
        return BF_ERR_ECHO_MISALIGNED;
    }
    // The layout follows the handle's rate: a handle OvuBf_Run would refuse
    // has none.
    if (const uint32_t status = bf_check_init_param(state); status != BF_OK) return status;
    const uint32_t needed = echo_buffer_bytes(state->sample_rate);
    if (bytes < needed) {
        ovu_log<Msg::kBfEchoBufferSize>(bytes, needed);
        return BF_ERR_ECHO_BUFFER_SIZE;
    }
    // Reached only after every check, so a refused call keeps the earlier attachment.
    state->echo.state = echo_init(echo_buffer, state->sample_rate);
    state->echo.bytes = bytes;
    return BF_OK;
}

extern "C" uint32_t OvuBf_Run_Playback(void* handle, const int16_t* input, const int16_t* playback, int16_t* output,
                                       const int32_t* values) {
    if (input == nullptr || output == nullptr || values == nullptr) {
        ovu_log<Msg::kBfNullInput>();
        return BF_ERR_NULL_INPUT;
    }
    // Refused here because bf_run_frame takes a NULL playback as a frame without playback and
    // would run it.
    if (playback == nullptr) {
        ovu_log<Msg::kBfNullPlayback>();
        return BF_ERR_NULL_PLAYBACK;
    }
    return bf_run_frame(static_cast<BfState*>(handle), input, playback, output, "OvuBf_Run_Playback");
}

extern "C" uint32_t OvuBf_Get_EchoDelay(void* handle, int32_t* delay_samples) {
    const auto* state = static_cast<const BfState*>(handle);
    if (const uint32_t status = bf_check_handle(state, "OvuBf_Get_EchoDelay"); status != BF_OK) return status;
    if (delay_samples == nullptr) {
        ovu_log<Msg::kBfNullEchoDelay>();
        return BF_ERR_NULL_ECHO_DELAY;
    }
    if (state->echo.state == nullptr) {
        ovu_log<Msg::kBfNoEchoBuffer>();
        return BF_ERR_NO_ECHO_BUFFER;
    }
    const int32_t delay = echo_delay_samples(*state->echo.state);
    // A negative delay means none has been found; the caller's variable is left as it was.
    if (delay < 0) return BF_NO_ECHO_DELAY;
    *delay_samples = delay;
    return BF_OK;
}
