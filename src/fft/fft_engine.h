// The 512-point real transform. Its configuration lives in the caller's
// working buffer, after the beamformer state; nothing is allocated.
//
// Two transform libraries sit behind it: Ne10's NEON real transforms on a
// NEON build with the fast paths (32- and 64-bit ARM), KissFFT everywhere
// else (the host, and the plain reference paths on every target).
#pragma once

#include <cstdint>

#include "common/constants.h"

#if defined(OVU_FAST_PATHS) && OVU_FAST_PATHS && defined(__ARM_NEON) && (defined(__arm__) || defined(__aarch64__))
#define OVU_FFT_NE10 1
#else
#define OVU_FFT_NE10 0
#endif

namespace ovu {

// Whether this build transforms with Ne10 (else KissFFT).
inline constexpr bool kFftUsesNe10 = OVU_FFT_NE10 != 0;

inline constexpr int32_t kFftForward = 1;
inline constexpr int32_t kFftInverse = -1;

// The pointers take eight bytes on every target, so the record's size (and
// the offsets of the records after it) is the same on 32- and 64-bit ones.
struct FftEngine {
    Complex scratch[kBins];           // the transform's own spectrum
    alignas(8) void* config;          // the configuration area; the forward transform's plan once built
    int32_t initialised;              // 1 once FFT_Init has built the plans
    int32_t size;                     // transform length in points: 512
    alignas(8) void* inverse_config;  // the inverse transform's plan, inside the same area (Ne10: the same plan)
};
static_assert(sizeof(FftEngine) == 2080 && sizeof(FftEngine) % 16 == 0);

// Bytes of configuration area for an n-point transform: 16 n + 556 + 2 n +
// 96 + 96 (n / 32), the size the interface promises. Either library's plans
// fit in it: KissFFT's two, or Ne10's one (fft_ne10_plan_bytes).
constexpr int32_t fft_area_bytes(int32_t n) { return 16 * n + 556 + 2 * n + 96 + 96 * (n / 32); }
static_assert(fft_area_bytes(kFftSize) == 11404);

// Bytes of Ne10's plan for an n-point real transform, each part on 16
// bytes. One plan serves both directions. On 32-bit ARM: its record (20
// bytes), 64 factor words, n/2 twiddles of the complex transform, n/4
// twiddles of the split into real bins and a buffer of n complex values.
// On 64-bit ARM, where Ne10 runs the real transform as a complex one of n/4
// points in lanes and a last radix-4 stage: its record (72 bytes), 64
// factor words of the n/4 points, their n/4 twiddles (both directions),
// 12 + 12 n/32 twiddles of the last stage and the buffer of n complex
// values (Ne10's tables for its C transform are left out: the NEON one
// never reads them).
#if defined(__aarch64__)
constexpr int32_t fft_ne10_plan_bytes(int32_t n) { return 80 + 256 + 8 * (n / 4) + 8 * (12 + 12 * (n / 32)) + 8 * n; }
#else
constexpr int32_t fft_ne10_plan_bytes(int32_t n) { return 32 + 256 + 8 * (n / 2) + 8 * (n / 4) + 8 * n; }
#endif
// The area itself is only 4-byte aligned: up to 12 bytes go to aligning.
static_assert(fft_ne10_plan_bytes(kFftSize) + 12 <= fft_area_bytes(kFftSize));

// The same, for callers of the engine's interface.
int32_t FFT_GetBufferSize(int32_t n);

// Builds both plans in the area at config. 0 when ready, -1 otherwise.
int32_t FFT_Init(FftEngine* engine);

// Transforms buffer (n + 2 floats, on 8 bytes: Ne10's NEON loads and
// stores of the samples need that) in place: direction +1 turns n samples
// into n/2 + 1 bins, -1 turns the bins back into n samples (scaled by 1/n).
void FFT_Exec(FftEngine* engine, int32_t n, int32_t direction, float* buffer);

// The transforms the frame path calls, out of place and without checks (the
// engine initialised): fft_forward turns the n = engine.size samples at in
// into the n/2 + 1 bins at out, fft_inverse n/2 + 1 bins at in into n
// samples at out (scaled by 1/n); both rows on 8 bytes. Both leave in as it was and
// write nothing else of out; in and out are distinct rows. FFT_Exec is
// these two through the engine's own spectrum.
void fft_forward(FftEngine& engine, const float* in, Complex* out);
void fft_inverse(FftEngine& engine, const Complex* in, float* out);

void FFT_Free(FftEngine* engine);

// The processor check the transforms need: -1 on a NEON build running on a
// processor without NEON, 0 otherwise.
int32_t fft_cpu_setup();

}  // namespace ovu
