/*
 * Guards that the exported OvuBf_ functions run before they work on a handle or store a look or
 * positions. The handle checks nest, from bf_check_handle through bf_check_not_null to
 * bf_check_aligned, so the state's fields are read only once its pointer has passed. A check stops
 * at its first failure, logs it and returns that status, which callers pass on or turn into a NULL
 * handle.
 */
#include "bf/bf_checks.h"

#include <cmath>
#include <cstdint>

#include "bf/bf_config.h"
#include "common/log.h"
#include "ovu.h"
#include "spatial/geometry.h"

namespace ovu {

uint32_t bf_check_aligned(const void* buffer) {
    // Address 0 passes this test, so NULL has to be ruled out separately.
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
    // bf_initialise_cleared sets the magic first and init_state last, so a state whose FFT_Init
    // failed gets past the magic and stops here.
    if (state->init_state != kInitDone) {
        ovu_log<Msg::kBfNotInit>();
        return BF_ERR_NOT_INIT;
    }
    return BF_OK;
}

uint32_t bf_check_init_param(const BfState* state) {
    // Init stores the rate unchecked; OvuBf_Config is where an unsupported one is refused.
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

uint32_t bf_check_look(float degrees) {
    if (!std::isfinite(degrees)) {
        ovu_log<Msg::kBfLook>();
        return BF_ERR_LOOK;
    }
    return BF_OK;
}

uint32_t bf_check_positions(const float* xy) {
    if (xy == nullptr) {
        ovu_log<Msg::kBfNullPositions>();
        return BF_ERR_NULL_POSITIONS;
    }
    // NaN must go first: it compares false with both limits below and would pass.
    for (int m = 0; m < kMics; ++m) {
        if (!std::isfinite(xy[2 * m]) || !std::isfinite(xy[2 * m + 1])) {
            ovu_log<Msg::kBfPositionValue>(m);
            return BF_ERR_POSITION_VALUE;
        }
    }
    // Distances in double precision: finite floats cannot overflow there.
    double distance[kMics][kMics] = {};
    // Only entries with i < j are filled; the others stay 0 and would look coincident if tested.
    for (int i = 0; i < kMics; ++i) {
        for (int j = i + 1; j < kMics; ++j) {
            const double dx = static_cast<double>(xy[2 * j]) - static_cast<double>(xy[2 * i]);
            const double dy = static_cast<double>(xy[2 * j + 1]) - static_cast<double>(xy[2 * i + 1]);
            distance[i][j] = std::sqrt(dx * dx + dy * dy);
        }
    }
    for (int i = 0; i < kMics; ++i) {
        for (int j = i + 1; j < kMics; ++j) {
            if (distance[i][j] < kMinMicSeparationMetres) {
                ovu_log<Msg::kBfCoincidentMics>(i, j);
                return BF_ERR_COINCIDENT_MICS;
            }
        }
    }
    // A separate pass, so that if pair 0-1 is too wide and pair 2-3 coincides, the coincidence is
    // reported.
    for (int i = 0; i < kMics; ++i) {
        for (int j = i + 1; j < kMics; ++j) {
            if (distance[i][j] > kMaxApertureMetres) {
                ovu_log<Msg::kBfAperture>(i, j);
                return BF_ERR_APERTURE;
            }
        }
    }
    return BF_OK;
}

}  // namespace ovu
