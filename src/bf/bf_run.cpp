// The frame driver: one call takes 128 interleaved samples per microphone
// and writes 128 samples of the beam after noise suppression.
#include <climits>

#include "bf/bf_checks.h"
#include "bf/bf_state.h"
#include "common/denormals.h"
#include "common/log.h"
#include "fft/stft.h"
#include "ns/ns.h"
#include "ovu.h"
#include "spatial/beam.h"
#include "spatial/covariance.h"
#include "spatial/weights.h"

namespace ovu {
namespace {

// Below this energy over microphone 0's 512-sample history a frame is
// digital silence and is not processed.
constexpr float kSilenceEnergy = 1e-6f;

float history_energy(const float* history) {
    float e = 0.0f;
    for (int i = 0; i < kFftSize; ++i) e += history[i] * history[i];
    return e;
}

// Final gain on frames with speech; otherwise output_gain acts once more.
constexpr float kSpeechGain = 0.63f;  // offsets the suppressor path's window overlap (about 1.58655)
constexpr double kSpeechGainDouble = 0.63;

// Noise statistics, covariance and weights follow the frame.
void bf_adapt(BfState* state) {
    if (state->history_full == 0) ++state->history_count;
    bf_update_noise_covariance(state);
    ++state->history_slot;
    // Only the first two updates are told apart; the count stops at its top.
    if (state->adapt_count < INT32_MAX) ++state->adapt_count;
    bf_compute_weights(state);
}

void bf_process_frame(BfState* state, const int16_t* input, int16_t* output) {
    int16_t mono[kFrameSamples];
    for (int t = 0; t < kFrameSamples; ++t) mono[t] = input[kMics * t];
    const bool voiced = OvuVad_Run(&state->vad, mono) == 1;

    bf_push_input(state, input);
    if (history_energy(state->mic_history[0]) < kSilenceEnergy) return;

    bf_analyze_mics(state);
    if (state->vad_enable == 0 || !voiced) bf_adapt(state);
    bf_apply_weights(state);
    bf_synthesize(state, state->beam_spectrum, 1.0f, 1.0f);
    bf_overlap_add(state->work_frame, state->beam_overlap, output, state->output_gain);

    // The suppressor works on the beam's 16-bit samples and replaces them.
    bf_analyze_ns(state, output);
    ns_process(&state->ns);
    bf_synthesize(state, state->ns.ns_output_spectrum, state->ns.window_norm, 1.0f);
    const float final_gain =
        voiced ? kSpeechGain
               : static_cast<float>(static_cast<double>(state->output_gain) * kSpeechGainDouble);
    bf_overlap_add(state->work_frame, state->ns.output_overlap, output, final_gain);

    if (state->history_slot > kCovHistorySlots - 1) state->history_slot = 0;
    if (state->history_count > kCovHistorySlots - 1) state->history_full = 1;
}

}  // namespace
}  // namespace ovu

using namespace ovu;

extern "C" uint32_t OvuBf_Run(void* handle, const int16_t* input, int16_t* output,
                              const int32_t* values) {
    if (input == nullptr || output == nullptr || values == nullptr) {
        OVU_LOG(ALGO_MSG_ERR, "[%s] %s [BF]The input pointer is NULL\t\n");
        return BF_ERR_NULL_INPUT;
    }
    auto* state = static_cast<BfState*>(handle);
    if (const uint32_t status = bf_check_handle(state, "OvuBf_Run"); status != BF_OK) return status;
    if (state->config_state == kConfigNever) {
        OVU_LOG(ALGO_MSG_ERR, "[%s] %s [BF]Config must called before Run.\t\n");
        return BF_ERR_NOT_CONFIGURED;
    }
    if (state->config_state == kConfigStoring) {
        OVU_LOG(ALGO_MSG_ERR, "[%s] %s [BF]Config is being called.\t\n");
        return BF_ERR_BUSY;
    }
    state->run_state = kRunBusy;
    {
        const FlushDenormals flush;
        bf_process_frame(state, input, output);
    }
    state->run_state = kRunIdle;
    return BF_OK;
}
