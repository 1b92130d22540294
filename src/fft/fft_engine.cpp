#include "fft/fft_engine.h"

#include <cstring>

#include <kiss_fftr.h>

#include "common/log.h"

#if defined(__ARM_NEON) && defined(__linux__)
#include <sys/auxv.h>
#ifndef HWCAP_NEON
#define HWCAP_NEON (1 << 12)  // AT_HWCAP bit of 32-bit ARM Linux
#endif
#endif

namespace ovu {
namespace {

// Plans are placed on this boundary inside the configuration area, which
// itself need not be aligned beyond 4 bytes.
constexpr uintptr_t kPlanAlign = 16;

unsigned char* align_up(unsigned char* p) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<unsigned char*>((v + kPlanAlign - 1) & ~(kPlanAlign - 1));
}

// Builds one plan at *cursor within [*cursor, end); advances the cursor.
kiss_fftr_cfg build_plan(int n, bool inverse, unsigned char** cursor, unsigned char* end) {
    unsigned char* at = align_up(*cursor);
    if (at >= end) return nullptr;
    size_t room = static_cast<size_t>(end - at);
    kiss_fftr_cfg plan = kiss_fftr_alloc(n, inverse ? 1 : 0, at, &room);
    if (plan != nullptr) *cursor = at + room;
    return plan;
}

}  // namespace

int32_t FFT_GetBufferSize(int32_t n) {
    return fft_area_bytes(n);
}

int32_t fft_cpu_setup() {
#if defined(__ARM_NEON) && defined(__linux__)
    if ((getauxval(AT_HWCAP) & HWCAP_NEON) == 0) return -1;
#endif
    return 0;
}

int32_t FFT_Init(FftEngine* engine) {
    if (engine == nullptr) {
        ovu_log<Msg::kFftNullHandle>();
        return -1;
    }
    if (engine->initialised == 1) {
        ovu_log<Msg::kFftInitAlready>();
        return 0;
    }
    const int32_t cpu = fft_cpu_setup();
    if (cpu == -1) {
        ovu_log<Msg::kFftNeonError>(cpu);
        return -1;
    }
    if (engine->config == nullptr) {
        ovu_log<Msg::kFftNoArea>();
        return -1;
    }
    // Both plans share the area that FFT_GetBufferSize reserves for 512 points.
    auto* cursor = static_cast<unsigned char*>(engine->config);
    unsigned char* const end = cursor + FFT_GetBufferSize(kFftSize);
    kiss_fftr_cfg forward = nullptr, inverse = nullptr;
    if (engine->size > 0 && engine->size % 2 == 0) {
        forward = build_plan(engine->size, false, &cursor, end);
        if (forward != nullptr) inverse = build_plan(engine->size, true, &cursor, end);
    }
    if (forward == nullptr || inverse == nullptr) {
        ovu_log<Msg::kFftNoMemory>();
        engine->config = nullptr;
        engine->inverse_config = nullptr;
        return -1;
    }
    engine->config = forward;
    engine->inverse_config = inverse;
    engine->initialised = 1;
    return 0;
}

void FFT_Exec(FftEngine* engine, int32_t n, int32_t direction, float* buffer) {
    if (engine == nullptr) {
        ovu_log<Msg::kFftExecNull>();
        return;
    }
    if (n != engine->size) return;
    auto* bins = reinterpret_cast<kiss_fft_cpx*>(engine->scratch);
    static_assert(sizeof(kiss_fft_cpx) == sizeof(Complex));
    const size_t spectrum_bytes = static_cast<size_t>(n / 2 + 1) * sizeof(Complex);
    if (direction == kFftForward) {
        kiss_fftr(static_cast<kiss_fftr_cfg>(engine->config), buffer, bins);
        std::memcpy(buffer, engine->scratch, spectrum_bytes);
    } else if (direction == kFftInverse) {
        std::memcpy(engine->scratch, buffer, spectrum_bytes);
        std::memset(buffer, 0, spectrum_bytes);
        kiss_fftri(static_cast<kiss_fftr_cfg>(engine->inverse_config), bins, buffer);
        // The plan leaves out the 1/n of the inverse; n is a power of two,
        // so multiplying by its reciprocal is exact.
        const float scale = 1.0f / static_cast<float>(n);
        for (int32_t i = 0; i < n; ++i) buffer[i] *= scale;
    }
}

void FFT_Free(FftEngine* engine) {
    if (engine == nullptr) {
        ovu_log<Msg::kFftFreeNull>();
        return;
    }
    engine->initialised = 0;
}

}  // namespace ovu
