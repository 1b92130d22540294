#include "bf/bf_checks.h"

#include <cstdint>

#include "bf/bf_config.h"
#include "common/log.h"
#include "ovu.h"

namespace ovu {

uint32_t bf_check_aligned(const void* buffer) {
    if (reinterpret_cast<std::uintptr_t>(buffer) % OVU_BF_BUFFER_ALIGNMENT != 0) {
        OVU_LOG(ALGO_MSG_ERR, "[%s] %s[BF] The working buffer is not aligned to %u bytes!!\r\n",
                OVU_BF_BUFFER_ALIGNMENT);
        return BF_ERR_MISALIGNED;
    }
    return BF_OK;
}

uint32_t bf_check_not_null(const void* handle) {
    if (handle == nullptr) {
        OVU_LOG(ALGO_MSG_ERR, "[%s] %s[BF] The handle is NULL!!\r\n");
        return BF_ERR_INVALID_HANDLE;
    }
    return bf_check_aligned(handle);
}

uint32_t bf_check_handle(const BfState* state, const char* function) {
    if (const uint32_t status = bf_check_not_null(state); status != BF_OK) return status;
    if (state->magic != kBfMagic) {
        OVU_LOG(ALGO_MSG_ERR, "[%s] %s [BF]The handle pointer seems invalid in %s \t\n", function);
        return BF_ERR_INVALID_HANDLE;
    }
    if (state->init_state != kInitDone) {
        OVU_LOG(ALGO_MSG_ERR, "[%s] %s[BF]Please call OvuBf_Init first!\t\n");
        return BF_ERR_NOT_INIT;
    }
    return BF_OK;
}

uint32_t bf_check_init_param(const BfState* state) {
    if (!bf_sample_rate_supported(state->sample_rate)) {
        OVU_LOG(ALGO_MSG_ERR, "[%s] %s[BF]Error setting sample rate.\t\n");
        return BF_ERR_SAMPLE_RATE;
    }
    if (state->point_number != static_cast<uint32_t>(kFrameSamples)) {
        OVU_LOG(ALGO_MSG_ERR, "[%s] %s[BF] This library only support %d point number!!\r\n", kFrameSamples);
        return BF_ERR_POINT_NUMBER;
    }
    if (state->mic_number != static_cast<uint32_t>(kMics)) {
        OVU_LOG(ALGO_MSG_ERR, "[%s] %s[BF] This library only support %d Microphones!!\r\n", kMics);
        return BF_ERR_MIC_NUMBER;
    }
    return BF_OK;
}

}  // namespace ovu
