// Sizing, initialisation, reset and release of a beamformer handle.
#include <cmath>
#include <cstring>

#include "bf/bf_checks.h"
#include "bf/bf_config.h"
#include "bf/bf_state.h"
#include "common/log.h"
#include "fft/fft_engine.h"
#include "fft/stft.h"
#include "ovu.h"
#include "spatial/weights.h"
#include "vad/vad.h"

namespace ovu {
namespace {

// Algorithm version reported by the init line: ver.2021.0730.0000.
constexpr unsigned kVersionMajor = 0x2021, kVersionMinor = 0x0730, kVersionPatch = 0x0000;

// Defaults until the first configuration.
constexpr int32_t kDefaultNoiseGateDbfs = -80;
constexpr float kDefaultOutputGain = 0.7f;
constexpr uint32_t kDefaultNoiseEstimation = 1;
constexpr float kDefaultNoiseScale = 8.0f;

// The built-in detector: 100-frame window, Low sensitivity.
constexpr uint32_t kVadWindowFrames = 100;

// Band edges of the suppressor, Hz.
constexpr double kFrameBandLoHz = 50.0, kFrameBandHiHz = 10000.0;
constexpr double kSpeechBandLoHz = 500.0, kSpeechBandHiHz = 3500.0;

// 1-based bin nearest to a frequency (halves away from zero).
float band_edge_bin(double hz, double fs) {
    return static_cast<float>(std::round(1.0 + (hz / fs) * kFftSize));
}

// The working buffer: the state region, then the transform's area.
static_assert(kBfStateBytes + fft_area_bytes(kFftSize) == 962304);

uint32_t buffer_bytes() {
    return kBfStateBytes + static_cast<uint32_t>(FFT_GetBufferSize(kFftSize));
}

// The frame length and the microphone count; prints the line of the first
// one the library does not support and returns false.
bool bf_init_param_supported(const BfInitParam* init) {
    if (init->point_number != static_cast<uint32_t>(kFrameSamples)) {
        ovu_log<Msg::kBfPointNumber>(kFrameSamples);
        return false;
    }
    if (init->mic_number != static_cast<uint32_t>(kMics)) {
        ovu_log<Msg::kBfMicNumber>(kMics);
        return false;
    }
    return true;
}

// The steps shared by init and reset once the parameters have been checked
// and the state cleared: defaults, the detector, the transform and the start
// values. Returns the handle or NULL.
void* bf_initialise_cleared(BfState* state, const BfInitParam* init) {
    state->magic = kBfMagic;
    state->fft.size = kFftSize;
    state->point_number = init->point_number;
    state->sample_rate = init->sample_rate;
    state->mic_number = init->mic_number;
    state->mic_distance = static_cast<float>(init->mic_distance) / 100.0f;  // cm to m
    state->noise_gate_dbfs = kDefaultNoiseGateDbfs;
    state->noise_gate_level = bf_noise_gate_level(kDefaultNoiseGateDbfs);
    state->output_gain = kDefaultOutputGain;
    state->noise_estimation = kDefaultNoiseEstimation;
    state->vad_enable = 0;
    state->ns.noise_scale = kDefaultNoiseScale;

    const double fs = static_cast<double>(static_cast<float>(init->sample_rate));
    NsState& ns = state->ns;
    ns.frame_band_lo = band_edge_bin(kFrameBandLoHz, fs);
    ns.frame_band_hi = band_edge_bin(kFrameBandHiHz, fs);
    if (ns.frame_band_hi > static_cast<float>(kBins)) ns.frame_band_hi = static_cast<float>(kBins);
    ns.speech_band_lo = band_edge_bin(kSpeechBandLoHz, fs);
    ns.speech_band_hi = band_edge_bin(kSpeechBandHiHz, fs);

    const VadInitParam vad_params{init->point_number, 1, init->sample_rate};
    const VadConfigParam vad_config{kVadWindowFrames, VAD_SENSITIVITY_LOW};
    vad_init(state->vad, vad_params);
    vad_configure(state->vad, vad_config);

    state->fft.config = reinterpret_cast<unsigned char*>(state) + kBfStateBytes;
    state->fft.initialised = 0;
    if (FFT_Init(&state->fft) != 0) {
        ovu_log<Msg::kBfInitFail>();
        return nullptr;
    }

    state->beam.diagonal_loading = kDefaultDiagonalLoading;
    state->beam.look_degrees = kDefaultLookDegrees;
    bf_reset_noise_cov(state->cov);
    for (float& v : ns.prio_memory) v = 1.0f;
    ns.window_norm = bf_window_norm();

    state->init_state = kInitDone;
    state->config_state = kConfigNever;
    state->run_state = kRunNever;
    return state;
}

}  // namespace
}  // namespace ovu

using namespace ovu;

extern "C" {

uint32_t OvuBf_GetBufferSize(void) {
    const uint32_t bytes = buffer_bytes();
    ovu_log<Msg::kBfBufferSize>(static_cast<int>(bytes));
    return bytes;
}

void* OvuBf_Init(void* working_buffer, const BfInitParam* init_param) {
    if (working_buffer == nullptr || init_param == nullptr) {
        ovu_log<Msg::kBfNullInit>();
        return nullptr;
    }
    // Before anything is printed or written: the buffer cannot hold a state.
    if (bf_check_aligned(working_buffer) != BF_OK) return nullptr;
    ovu_log<Msg::kBfVersion>(kVersionMajor, kVersionMinor, kVersionPatch);
    // Checked again, with its message, when the transform is set up.
    static_cast<void>(fft_cpu_setup());
    std::memset(working_buffer, 0, OvuBf_GetBufferSize());
    if (!bf_init_param_supported(init_param)) return nullptr;
    return bf_initialise_cleared(static_cast<BfState*>(working_buffer), init_param);
}

void* OvuBf_Reset(void* handle, const BfInitParam* init_param) {
    if (handle == nullptr || init_param == nullptr) {
        ovu_log<Msg::kBfNullInit>();
        return nullptr;
    }
    if (bf_check_aligned(handle) != BF_OK) return nullptr;
    auto* state = static_cast<BfState*>(handle);
    if (state->init_state != kInitDone) {
        ovu_log<Msg::kBfNotInit>();
        return nullptr;
    }
    // A refused reset keeps the handle as it was: check before clearing.
    if (!bf_init_param_supported(init_param)) return nullptr;
    // The state only: the transform's configuration area is rebuilt in place.
    std::memset(state, 0, kBfStateBytes);
    return bf_initialise_cleared(state, init_param);
}

uint32_t OvuBf_Free(void* handle) {
    if (handle == nullptr) {
        ovu_log<Msg::kBfFreeNullHandle>();
        return BF_ERR_INVALID_HANDLE;
    }
    if (const uint32_t status = bf_check_aligned(handle); status != BF_OK) return status;
    FFT_Free(&static_cast<BfState*>(handle)->fft);
    return BF_OK;
}

}  // extern "C"
