// The 512-point real transform. Its configuration lives in the caller's
// working buffer, after the beamformer state; nothing is allocated.
#pragma once

#include <cstdint>

#include "common/constants.h"

namespace ovu {

inline constexpr int32_t kFftForward = 1;
inline constexpr int32_t kFftInverse = -1;

// The pointers take eight bytes on every target, so the record's size (and
// the offsets of the records after it) is the same on 32- and 64-bit ones.
struct FftEngine {
    Complex scratch[kBins];           // the transform's own spectrum
    alignas(8) void* config;          // the configuration area; the forward transform's plan once built
    int32_t initialised;              // 1 once FFT_Init has built the plans
    int32_t size;                     // transform length in points: 512
    alignas(8) void* inverse_config;  // the inverse transform's plan, inside the same area
};
static_assert(sizeof(FftEngine) == 2080 && sizeof(FftEngine) % 16 == 0);

// Bytes of configuration area for an n-point transform: 16 n + 556 + 2 n +
// 96 + 96 (n / 32), the size the interface promises.
constexpr int32_t fft_area_bytes(int32_t n) { return 16 * n + 556 + 2 * n + 96 + 96 * (n / 32); }
static_assert(fft_area_bytes(kFftSize) == 11404);

// The same, for callers of the engine's interface.
int32_t FFT_GetBufferSize(int32_t n);

// Builds both plans in the area at config. 0 when ready, -1 otherwise.
int32_t FFT_Init(FftEngine* engine);

// Transforms buffer (n + 2 floats) in place: direction +1 turns n samples
// into n/2 + 1 bins, -1 turns the bins back into n samples (scaled by 1/n).
void FFT_Exec(FftEngine* engine, int32_t n, int32_t direction, float* buffer);

void FFT_Free(FftEngine* engine);

// The processor check the transforms need: -1 on a NEON build running on a
// processor without NEON, 0 otherwise.
int32_t fft_cpu_setup();

}  // namespace ovu
