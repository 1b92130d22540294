// Floats that decay below the normal range (long near-silent input drives
// the averages there) are flushed to zero while a frame runs: subnormal
// arithmetic is many times slower on most cores, and values that small
// carry nothing audible. The caller's floating-point mode is restored on
// return. On 32-bit ARM, Advanced SIMD arithmetic flushes them anyway; the
// same mode on the VFP unit, on 64-bit ARM (whose SIMD unit follows FPCR
// like its scalar one) and on x86 makes every target round alike.
#pragma once

#include <cstdint>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace ovu {

class FlushDenormals {
  public:
    FlushDenormals() {
#if defined(__SSE__) || defined(__x86_64__)
        saved_ = _mm_getcsr();
        _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero);
#elif defined(__arm__) && defined(__VFP_FP__) && !defined(__SOFTFP__)
        __asm__ volatile("vmrs %0, fpscr" : "=r"(saved_));
        const uint32_t flushed = saved_ | kArmFlushToZero;
        __asm__ volatile("vmsr fpscr, %0" : : "r"(flushed));
#elif defined(__aarch64__)
        uint64_t fpcr = 0;
        __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
        saved_ = fpcr;
        __asm__ volatile("msr fpcr, %0" : : "r"(fpcr | kArmFlushToZero));
#endif
    }
    ~FlushDenormals() {
#if defined(__SSE__) || defined(__x86_64__)
        _mm_setcsr(saved_);
#elif defined(__arm__) && defined(__VFP_FP__) && !defined(__SOFTFP__)
        __asm__ volatile("vmsr fpscr, %0" : : "r"(saved_));
#elif defined(__aarch64__)
        __asm__ volatile("msr fpcr, %0" : : "r"(saved_));
#endif
    }
    FlushDenormals(const FlushDenormals&) = delete;
    FlushDenormals& operator=(const FlushDenormals&) = delete;

  private:
    static constexpr uint32_t kFlushToZero = 0x8000;       // MXCSR FTZ
    static constexpr uint32_t kDenormalsAreZero = 0x0040;  // MXCSR DAZ
    static constexpr uint32_t kArmFlushToZero = 1u << 24;  // FPSCR FZ, FPCR FZ
#if defined(__aarch64__)
    uint64_t saved_ = 0;
#else
    uint32_t saved_ = 0;
#endif
};

}  // namespace ovu
