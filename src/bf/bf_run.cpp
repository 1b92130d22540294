// The frame driver: one call takes 128 interleaved samples per microphone
// and writes 128 samples of the beam after noise suppression.
#include <bit>
#include <cstdint>
#include <cstring>

#include "aec/echo.h"
#include "bf/bf_checks.h"
#include "bf/bf_direction.h"
#include "bf/bf_level.h"
#include "bf/bf_run.h"
#include "bf/bf_state.h"
#include "common/denormals.h"
#include "common/log.h"
#include "common/samples.h"
#include "fft/stft.h"
#include "kernels/kernels.h"
#include "ns/ns.h"
#include "ns/ns_reverb.h"
#include "ovu.h"
#include "spatial/beam.h"
#include "spatial/covariance.h"
#include "spatial/dereverb.h"
#include "spatial/weights.h"
#include "vad/vad.h"

namespace ovu {
namespace {

// Below this energy over microphone 0's 512-sample history a frame is
// digital silence and is not processed.
constexpr float kSilenceEnergy = 1e-6f;

// Whether microphone 0's history is digital silence. Its samples are
// 16-bit samples as floats, whole numbers: one that is not 0 puts the
// energy at 1 or more. The fast paths look for such a sample, the newest
// hop first, and stop at the first (most frames end within a few samples);
// the plain path sums the energy.
bool history_silent(const StftState& stft) {
    const float* history = stft.mic_history[0];
#if OVU_FAST_PATHS
    static_assert(kSilenceEnergy < 1.0f, "one sample of 1 or -1 is not silence");
    static_assert(kFftSize == 4 * kFrameSamples);
    for (int hop = 3; hop >= 0; --hop) {
        const float* samples = history + bf_history_index(stft.mic_hops, hop * kFrameSamples);
        for (int t = 0; t < kFrameSamples; ++t) {
            if ((std::bit_cast<uint32_t>(samples[t]) & 0x7FFFFFFFu) != 0) return false;
        }
    }
    return true;
#else
    float e = 0.0f;
    for (int i = 0; i < kFftSize; ++i) e += history[i] * history[i];
    return e < kSilenceEnergy;
#endif
}

// Final gain on frames with speech; otherwise output_gain acts once more.
// It offsets the suppressor path's overlap: that path windows twice (the
// analysis, divided by the norm, and the synthesis, times it), so four hops
// of the squared Hamming window add up to about 4 (0.54^2 + 0.46^2 / 2),
// 1.59; the stored gain is that sum's inverse to two digits.
constexpr double kSpeechGainDouble = 0.63;
constexpr float kSpeechGain = static_cast<float>(kSpeechGainDouble);
static_assert(kSpeechGain == 0.63f);
constexpr double kSquaredWindowOverlap = 4.0 * (0.54 * 0.54 + 0.46 * 0.46 / 2.0);
static_assert(kSpeechGainDouble * kSquaredWindowOverlap > 0.995 && kSpeechGainDouble * kSquaredWindowOverlap < 1.005);

// Noise statistics, covariance and weights follow the frame.
void bf_adapt(BfState* state) {
    bf_update_noise_covariance(state->cov, bf_averaging(*state), state->scratch.mic_spectrum);
    bf_refresh_steering(*state);
    bf_compute_weights(state->beam, bf_steering_geometry(*state), state->cov.noise_cov);
}

// The suppressor's spectrum of a beam spectrum, in amplitude: the beam's
// synthesis adds the squared window's overlap and output_gain, the
// suppressor's analysis divides by the window's norm.
float bf_beam_to_suppressor(const BfState& state) {
    return static_cast<float>(static_cast<double>(state.output_gain) * kSquaredWindowOverlap /
                              static_cast<double>(state.ns.window_norm));
}

// Runs one frame; false when it was silent and the output was not written.
bool bf_process_frame(BfState* state, const int16_t* input, const int16_t* playback, int16_t* output) {
    int16_t mono[kFrameSamples];
    kernels::first_microphone(input, mono);
    const bool voiced = vad_run(state->vad, mono) == 1;

    StftState& stft = state->stft;
    FrameScratch& scratch = state->scratch;
    bf_push_input(stft, input);
    EchoState* echo = state->echo.state;
    if (echo != nullptr) echo_push_reference(*echo, state->fft, playback, scratch.work_frame);
    if (history_silent(stft)) return false;

    bf_analyze_mics(stft, state->fft, scratch.work_frame, scratch.beam_spectrum, scratch.mic_spectrum);
    // The echo comes out of each microphone before anything reads them.
    const bool cancelling = echo != nullptr && !echo_reference_quiet(*echo);
    if (cancelling) echo_cancel(*echo, scratch.mic_spectrum);
    if (state->dereverb.state != nullptr) dereverb_process(*state->dereverb.state, scratch.mic_spectrum);
    bf_track_direction(*state, voiced);
    if (state->vad_enable == 0 || !voiced) bf_adapt(state);
    bf_apply_weights(state->beam.weights, scratch.mic_spectrum, scratch.beam_spectrum);
    if (echo != nullptr) bf_echo_beam(*state, cancelling);
    bf_synthesize_overlap_add(state->fft, scratch.beam_spectrum, 1.0f, scratch.work_frame, stft.beam_overlap, output,
                              state->output_gain);

    // The suppressor works on the beam's 16-bit samples and replaces them.
    NsState& ns = state->ns;
    bf_analyze_history(state->fft, ns.ns_history, stft.ns_history_hops, output, ns.window_norm, scratch.work_frame,
                       ns.ns_input_spectrum);
    if (state->reverb.on != 0) {
        ns_estimate_snr(&ns, &scratch.ns);
        ns_smooth_power_and_track_minima(&ns, &scratch.ns);
        ns_track_cond_minima(&ns, &scratch.ns);
        ns_noise_presence_and_update_noise(&ns, &scratch.ns);
        ns_reverb_update(state->reverb, &ns, &scratch.ns);
        ns_compute_gain(&ns, &scratch.ns);
    } else {
        ns_process(&ns, &scratch.ns);
    }
    if (echo != nullptr && echo_residual(*echo, scratch.ns.power, ns.noise_power, bf_beam_to_suppressor(*state))) {
        ns_suppress_echo(&ns, &scratch.ns, std::span<const float, kBins>(echo->residual, kBins),
                         echo->talk == EchoTalk::kFarEnd, std::span<float, kBins>(echo->echo_gain_memory, kBins));
    }
    const bool speech = echo != nullptr ? bf_echo_speech(*state, cancelling, voiced) : voiced;
    const float final_gain =
        speech ? kSpeechGain
               : static_cast<float>(static_cast<double>(state->output_gain) * kSpeechGainDouble);
    bf_synthesize_overlap_add(state->fft, ns.ns_output_spectrum, ns.window_norm, scratch.work_frame, stft.output_overlap,
                              output, final_gain);
    if (state->level.on != 0) bf_apply_level(*state, speech, output);
    return true;
}

}  // namespace

uint32_t bf_run_frame(BfState* state, const int16_t* input, const int16_t* playback, int16_t* output,
                      const char* function) {
    if (const uint32_t status = bf_check_handle(state, function); status != BF_OK) return status;
    if (state->config_state == kConfigNever) {
        ovu_log<Msg::kBfNotConfigured>();
        return BF_ERR_NOT_CONFIGURED;
    }
    if (state->config_state == kConfigStoring) {
        ovu_log<Msg::kBfConfigBusy>();
        return BF_ERR_BUSY;
    }
    if (playback != nullptr && state->echo.state == nullptr) {
        ovu_log<Msg::kBfNoEchoBuffer>();
        return BF_ERR_NO_ECHO_BUFFER;
    }
    state->run_state = kRunBusy;
    {
        // Sample buffers at odd addresses go through aligned copies.
        alignas(16) int16_t input_copy[kMics * kFrameSamples];
        alignas(16) int16_t playback_copy[kFrameSamples];
        alignas(16) int16_t output_copy[kFrameSamples];
        const int16_t* samples = samples_in(input, input_copy, kMics * kFrameSamples);
        const int16_t* played = playback == nullptr ? nullptr : samples_in(playback, playback_copy, kFrameSamples);
        int16_t* out = samples_aligned(output) ? output : output_copy;
        const FlushDenormals flush;
        if (bf_process_frame(state, samples, played, out) && out != output) {
            std::memcpy(static_cast<void*>(output), out, sizeof output_copy);
        }
    }
    state->run_state = kRunIdle;
    return BF_OK;
}

}  // namespace ovu

using namespace ovu;

extern "C" uint32_t OvuBf_Run(void* handle, const int16_t* input, int16_t* output,
                              const int32_t* values) {
    if (input == nullptr || output == nullptr || values == nullptr) {
        ovu_log<Msg::kBfNullInput>();
        return BF_ERR_NULL_INPUT;
    }
    return bf_run_frame(static_cast<BfState*>(handle), input, nullptr, output, "OvuBf_Run");
}
