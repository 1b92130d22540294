// The detector's exported functions and its decision smoothing: each frame's
// voiced bit goes into a ring of 100 slots, and speech is reported while the
// voiced slots outnumber the sensitivity's threshold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "ovu.h"
#include "vad/vad_core.h"
#include "vad/vad_state.h"

namespace ovu {
namespace {

struct Sensitivity {
    const char* line;
    int32_t threshold;
};
// Indexed by VadConfigParam::sensitivity.
constexpr Sensitivity kSensitivities[] = {
    {"[VAD] Sensitivity: Low", 5},
    {"[VAD] Sensitivity: Middle", 3},
    {"[VAD] Sensitivity: High", 1},
};
constexpr uint32_t kSensitivityCount = sizeof(kSensitivities) / sizeof(kSensitivities[0]);

// Memory that does not start on the record's alignment; prints the line of
// the calling function.
bool vad_misaligned(const void* memory, const char* function) {
    if (reinterpret_cast<std::uintptr_t>(memory) % OVU_VAD_BUFFER_ALIGNMENT == 0) return false;
    OVU_LOG(ALGO_MSG_MSG, "[%s] %s[%s]The working buffer is not aligned to %u bytes\t\n", function,
            OVU_VAD_BUFFER_ALIGNMENT);
    return true;
}

void config_error(const char* what) {
    OVU_LOG(ALGO_MSG_MSG, "[%s] %s%s", what);
    OVU_LOG(ALGO_MSG_MSG, "[%s] %s[%s]The Configuration setting ERROR\t\n", "OvuVad_Config");
}

// Brings the caller's samples into the state's mono frame buffer.
void vad_load_frame(VadState* vad, const int16_t* input) {
    const uint32_t n = vad->point_number;
    if (vad->channel_number == 1) {
        std::memcpy(vad->frame, input, n * sizeof(int16_t));
        return;
    }
    // Two interleaved channels: their mean, truncated toward zero.
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t sum = static_cast<int32_t>(input[2 * i]) + input[2 * i + 1];
        vad->frame[i] = static_cast<int16_t>(sum / 2);
    }
}

// Stores the frame's voiced bit in the ring and tells whether the voiced
// slots outnumber the threshold. Slots beyond the window keep counting.
int32_t vad_decide(VadState* vad, bool voiced) {
    const uint32_t slot = vad->ring_position % vad->window_length;
    vad->ring[slot] = voiced ? 1 : 0;
    vad->ring_position = slot + 1;
    int32_t sum = 0;
    for (int i = 0; i < kVadRingSlots; ++i) sum += vad->ring[i];
    return sum > vad->threshold ? 1 : 0;
}

}  // namespace
}  // namespace ovu

using ovu::VadState;

extern "C" {

uint32_t OvuVad_GetBufferSize(void) {
    return sizeof(VadState);
}

void* OvuVad_Init(void* workingBufferAddress, const VadInitParam* vad_init) {
    if (workingBufferAddress == nullptr || vad_init == nullptr) {
        OVU_LOG(ALGO_MSG_MSG, "[%s] %s[VAD] The workingBufferAddress or vad_init is NULL\t\n");
        return nullptr;
    }
    if (ovu::vad_misaligned(workingBufferAddress, "OvuVad_Init")) return nullptr;
    if (vad_init->point_number > static_cast<uint32_t>(ovu::kVadFrameBufferSamples)) {
        OVU_LOG(ALGO_MSG_MSG, "[%s] %s[VAD] The point_number should not be above %d\t\n",
                 ovu::kVadFrameBufferSamples);
        return nullptr;
    }
    auto* vad = static_cast<VadState*>(workingBufferAddress);
    std::memset(vad, 0, sizeof(VadState));
    vad->sample_rate = vad_init->sample_rate;
    vad->channel_number = vad_init->channel_number;
    vad->point_number = vad_init->point_number;
    return vad;
}

int32_t OvuVad_Config(void* VadHandle, const VadConfigParam* config) {
    if (VadHandle == nullptr) {
        OVU_LOG(ALGO_MSG_MSG, "[%s] %s[%s]The VadHandle is NULL\t\n", "OvuVad_Config");
        return -1;
    }
    if (ovu::vad_misaligned(VadHandle, "OvuVad_Config")) return -1;
    if (config == nullptr) {
        OVU_LOG(ALGO_MSG_MSG, "[%s] %s[%s]The configuration parameter is NULL\t\n",
                 "OvuVad_Config");
        return -1;
    }
    if (config->sensitivity >= ovu::kSensitivityCount) {
        ovu::config_error("[VAD] Sensitivity config setting ERROR....\n");
        return -1;
    }
    if (config->delay_frame == 0 || config->delay_frame > static_cast<uint32_t>(ovu::kVadRingSlots)) {
        ovu::config_error("[VAD] Delay frame config setting ERROR....\n");
        return -1;
    }
    auto* vad = static_cast<VadState*>(VadHandle);
    vad->window_length = config->delay_frame;
    std::printf("[VAD] Delay frame: %d\n", static_cast<int>(config->delay_frame));
    const ovu::Sensitivity& s = ovu::kSensitivities[config->sensitivity];
    vad->threshold = s.threshold;
    std::puts(s.line);
    return 0;
}

int32_t OvuVad_Run(void* VadHandle, const int16_t* input) {
    if (VadHandle == nullptr) {
        OVU_LOG(ALGO_MSG_MSG, "[%s] %s[%s]The VadHandle is NULL\t\n", "OvuVad_Run");
        return -1;
    }
    if (ovu::vad_misaligned(VadHandle, "OvuVad_Run")) return -1;
    if (input == nullptr) {
        OVU_LOG(ALGO_MSG_MSG, "[%s] %s[%s]The input pointer is NULL\t\n", "OvuVad_Run");
        return -1;
    }
    auto* vad = static_cast<VadState*>(VadHandle);
    // A window of 0 means no configuration has been stored; the other limits
    // can only fail on memory that no init or config call produced.
    if (vad->window_length == 0 || vad->window_length > static_cast<uint32_t>(ovu::kVadRingSlots) ||
        vad->point_number > static_cast<uint32_t>(ovu::kVadFrameBufferSamples)) {
        OVU_LOG(ALGO_MSG_MSG, "[%s] %s[%s]OvuVad_Config must be called before Run\t\n",
                 "OvuVad_Run");
        return -1;
    }
    ovu::vad_load_frame(vad, input);
    const int32_t moved_bands = ovu::vad_core_classify(&vad->core, vad->frame);
    return ovu::vad_decide(vad, moved_bands > 0);
}

int32_t OvuVad_Free(void* VadHandle) {
    if (VadHandle == nullptr) {
        OVU_LOG(ALGO_MSG_ERR, "[%s] %s [VAD]The handle is null!\t\n");
        return -1;
    }
    std::free(VadHandle);
    return 0;
}

}  // extern "C"
