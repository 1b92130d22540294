// The detector's exported functions and its decision smoothing: each frame's
// voiced bit goes into a ring of 100 slots, and speech is reported while the
// voiced slots outnumber the sensitivity's threshold.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/samples.h"
#include "ovu.h"
#include "vad/vad.h"
#include "vad/vad_core.h"
#include "vad/vad_state.h"

namespace ovu {
namespace {

struct Sensitivity {
    void (*line)();  // prints the sensitivity's line
    int32_t threshold;
};
// Indexed by VadConfigParam::sensitivity.
constexpr Sensitivity kSensitivities[] = {
    {ovu_log<Msg::kVadSensitivityLow>, 5},
    {ovu_log<Msg::kVadSensitivityMiddle>, 3},
    {ovu_log<Msg::kVadSensitivityHigh>, 1},
};
constexpr uint32_t kSensitivityCount = sizeof(kSensitivities) / sizeof(kSensitivities[0]);

// Memory that does not start on the record's alignment; prints the line of
// the calling function.
bool vad_misaligned(const void* memory, const char* function) {
    if (reinterpret_cast<std::uintptr_t>(memory) % OVU_VAD_BUFFER_ALIGNMENT == 0) return false;
    ovu_log<Msg::kVadMisaligned>(function, OVU_VAD_BUFFER_ALIGNMENT);
    return true;
}

// The line of the refused setting, then the general one.
template <Msg what>
void config_error() {
    ovu_log<what>();
    ovu_log<Msg::kVadConfigError>("OvuVad_Config");
}

// Brings the caller's samples into the state's mono frame buffer.
void vad_load_frame(VadState* vad, const int16_t* input) {
    const uint32_t n = vad->point_number;
    if (vad->channel_number == 1) {
        std::memcpy(vad->frame, input, n * sizeof(int16_t));
        return;
    }
    // Two interleaved channels: their mean, truncated toward zero (read
    // through an aligned copy when the caller's frame is at an odd address).
    int16_t copy[2 * kVadFrameBufferSamples];
    input = samples_in(input, copy, 2 * static_cast<size_t>(n));
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t sum = static_cast<int32_t>(input[2 * i]) + input[2 * i + 1];
        vad->frame[i] = static_cast<int16_t>(sum / 2);
    }
}

// Stores the frame's voiced bit in the ring and tells whether the voiced
// slots outnumber the threshold. Slots beyond the window keep counting.
int32_t vad_decide(VadState* vad, bool voiced) {
    // The remainder of a position below the window's length is the position
    // itself: the division is taken only where it can change it.
    uint32_t slot = vad->ring_position;
    if (slot >= vad->window_length) slot %= vad->window_length;
    vad->ring[slot] = voiced ? 1 : 0;
    vad->ring_position = slot + 1;
    int32_t sum = 0;
    for (int i = 0; i < kVadRingSlots; ++i) sum += vad->ring[i];
    return sum > vad->threshold ? 1 : 0;
}

}  // namespace

void vad_init(VadState& vad, const VadInitParam& init) {
    std::memset(&vad, 0, sizeof(VadState));
    vad.sample_rate = init.sample_rate;
    vad.channel_number = init.channel_number;
    vad.point_number = init.point_number;
}

int32_t vad_configure(VadState& vad, const VadConfigParam& config) {
    if (config.sensitivity >= kSensitivityCount) {
        config_error<Msg::kVadSensitivityError>();
        return -1;
    }
    if (config.delay_frame == 0 || config.delay_frame > static_cast<uint32_t>(kVadRingSlots)) {
        config_error<Msg::kVadDelayFrameError>();
        return -1;
    }
    vad.window_length = config.delay_frame;
    ovu_log<Msg::kVadDelayFrame>(static_cast<int>(config.delay_frame));
    const Sensitivity& s = kSensitivities[config.sensitivity];
    vad.threshold = s.threshold;
    s.line();
    return 0;
}

int32_t vad_run(VadState& vad, const int16_t* input) {
    // A window of 0 means no configuration has been stored; the other limits
    // can only fail on memory that no init or config call produced.
    if (vad.window_length == 0 || vad.window_length > static_cast<uint32_t>(kVadRingSlots) ||
        vad.point_number > static_cast<uint32_t>(kVadFrameBufferSamples)) {
        ovu_log<Msg::kVadNotConfigured>("OvuVad_Run");
        return -1;
    }
    vad_load_frame(&vad, input);
    const int32_t moved_bands = vad_core_classify(&vad.core, vad.frame);
    return vad_decide(&vad, moved_bands > 0);
}

}  // namespace ovu

using ovu::VadState;

extern "C" {

uint32_t OvuVad_GetBufferSize(void) {
    return sizeof(VadState);
}

void* OvuVad_Init(void* workingBufferAddress, const VadInitParam* vad_init) {
    if (workingBufferAddress == nullptr || vad_init == nullptr) {
        ovu::ovu_log<ovu::Msg::kVadNullInit>();
        return nullptr;
    }
    if (ovu::vad_misaligned(workingBufferAddress, "OvuVad_Init")) return nullptr;
    if (vad_init->point_number > static_cast<uint32_t>(ovu::kVadFrameBufferSamples)) {
        ovu::ovu_log<ovu::Msg::kVadPointNumber>(ovu::kVadFrameBufferSamples);
        return nullptr;
    }
    auto* vad = static_cast<VadState*>(workingBufferAddress);
    ovu::vad_init(*vad, *vad_init);
    return vad;
}

int32_t OvuVad_Config(void* VadHandle, const VadConfigParam* config) {
    if (VadHandle == nullptr) {
        ovu::ovu_log<ovu::Msg::kVadNullHandle>("OvuVad_Config");
        return -1;
    }
    if (ovu::vad_misaligned(VadHandle, "OvuVad_Config")) return -1;
    if (config == nullptr) {
        ovu::ovu_log<ovu::Msg::kVadNullConfig>("OvuVad_Config");
        return -1;
    }
    return ovu::vad_configure(*static_cast<VadState*>(VadHandle), *config);
}

int32_t OvuVad_Run(void* VadHandle, const int16_t* input) {
    if (VadHandle == nullptr) {
        ovu::ovu_log<ovu::Msg::kVadNullHandle>("OvuVad_Run");
        return -1;
    }
    if (ovu::vad_misaligned(VadHandle, "OvuVad_Run")) return -1;
    if (input == nullptr) {
        ovu::ovu_log<ovu::Msg::kVadNullInput>("OvuVad_Run");
        return -1;
    }
    return ovu::vad_run(*static_cast<VadState*>(VadHandle), input);
}

int32_t OvuVad_Setfloor(void* VadHandle, int32_t floor_db) {
    if (VadHandle == nullptr) {
        ovu::ovu_log<ovu::Msg::kVadNullHandle>("OvuVad_Setfloor");
        return -1;
    }
    if (ovu::vad_misaligned(VadHandle, "OvuVad_Setfloor")) return -1;
    if (floor_db != 0 && (floor_db < ovu::kVadFloorDbMin || floor_db > ovu::kVadFloorDbMax)) {
        ovu::ovu_log<ovu::Msg::kVadFloorError>("OvuVad_Setfloor", ovu::kVadFloorDbMin, ovu::kVadFloorDbMax);
        return -1;
    }
    ovu::vad_set_floor(&static_cast<VadState*>(VadHandle)->core, floor_db);
    return 0;
}

int32_t OvuVad_Free(void* VadHandle) {
    if (VadHandle == nullptr) {
        ovu::ovu_log<ovu::Msg::kVadFreeNull>();
        return -1;
    }
    std::free(VadHandle);
    return 0;
}

}  // extern "C"
