#include "bf/bf_checks.h"

#include <cstdint>

#include "bf/bf_config.h"
#include "common/log.h"
#include "ovu.h"

namespace ovu {

uint32_t bf_check_aligned(const void* buffer) {
    if (reinterpret_cast<std::uintptr_t>(buffer) % OVU_BF_BUFFER_ALIGNMENT != 0) {
        ovu_log<Msg::kBfMisaligned>(OVU_BF_BUFFER_ALIGNMENT);
        return BF_ERR_MISALIGNED;
    }
    return BF_OK;
}

uint32_t bf_check_not_null(const void* handle) {
    if (handle == nullptr) {
        ovu_log<Msg::kBfNullHandle>();
        return BF_ERR_INVALID_HANDLE;
    }
    return bf_check_aligned(handle);
}

uint32_t bf_check_handle(const BfState* state, const char* function) {
    if (const uint32_t status = bf_check_not_null(state); status != BF_OK) return status;
    if (state->magic != kBfMagic) {
        ovu_log<Msg::kBfInvalidHandle>(function);
        return BF_ERR_INVALID_HANDLE;
    }
    if (state->init_state != kInitDone) {
        ovu_log<Msg::kBfNotInit>();
        return BF_ERR_NOT_INIT;
    }
    return BF_OK;
}

uint32_t bf_check_init_param(const BfState* state) {
    if (!bf_sample_rate_supported(state->sample_rate)) {
        ovu_log<Msg::kBfSampleRate>();
        return BF_ERR_SAMPLE_RATE;
    }
    if (state->point_number != static_cast<uint32_t>(kFrameSamples)) {
        ovu_log<Msg::kBfPointNumber>(kFrameSamples);
        return BF_ERR_POINT_NUMBER;
    }
    if (state->mic_number != static_cast<uint32_t>(kMics)) {
        ovu_log<Msg::kBfMicNumber>(kMics);
        return BF_ERR_MIC_NUMBER;
    }
    return BF_OK;
}

}  // namespace ovu
