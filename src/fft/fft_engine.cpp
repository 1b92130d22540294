#include "fft/fft_engine.h"

#include <cmath>
#include <cstring>

#if OVU_FFT_NE10
#include <NE10_dsp.h>
#include <dsp/NE10_fft.h>  // ne10_factor and its flags
#else
#include <kiss_fftr.h>
#endif

#include "common/log.h"

#if defined(__ARM_NEON) && defined(__linux__)
#include <sys/auxv.h>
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

#if OVU_FFT_NE10 && defined(__aarch64__)
static_assert(sizeof(ne10_fft_r2c_state_float32_t) <= 80, "the plan's record fits its 80 bytes");
static_assert(sizeof(ne10_fft_cpx_float32_t) == sizeof(Complex));

// Ne10's real-transform plan for n points (a power of two, 16 or more) at
// *cursor within [*cursor, end); advances the cursor. The record, factors
// and tables its NEON transforms read are the ones Ne10's allocating set-up
// makes: the factors and twiddles of the complex transform of n/4 points
// by Ne10's own functions, the last stage's twiddles computed with the same
// float operations in the same order.
ne10_fft_r2c_cfg_float32_t build_ne10_plan(int32_t n, unsigned char** cursor, unsigned char* end) {
    unsigned char* at = align_up(*cursor);
    if (n < 16 || (n & (n - 1)) != 0 || at >= end || end - at < fft_ne10_plan_bytes(n)) return nullptr;
    auto* plan = reinterpret_cast<ne10_fft_r2c_state_float32_t*>(at);
    std::memset(plan, 0, sizeof *plan);  // the C transform's tables: none
    plan->nfft = n;
    plan->r_factors_neon = reinterpret_cast<ne10_int32_t*>(at + 80);
    plan->r_twiddles_neon = reinterpret_cast<ne10_fft_cpx_float32_t*>(at + 80 + 256);
    plan->r_super_twiddles_neon = plan->r_twiddles_neon + n / 4;
    plan->buffer = plan->r_super_twiddles_neon + 12 + 12 * (n / 32);
    if (ne10_factor(n / 4, plan->r_factors_neon, NE10_FACTOR_DEFAULT) != NE10_OK) return nullptr;
    plan->r_twiddles_neon_backward =
        ne10_fft_generate_twiddles_transposed_float32(plan->r_twiddles_neon, plan->r_factors_neon, n / 4);
    // The last stage's: exp(-2 pi i (i j) / n) for i = 1..3, j < 4, then for
    // each k of 1..n/32 - 1 and s = 1..3, exp(-2 pi i ((4 k + j) s) / n) for
    // j < 4; the phase in float, its cosine and sine in double.
    constexpr float kMinusTwoPi = -6.28318548f;  // -2 pi in float
    ne10_fft_cpx_float32_t* tw = plan->r_super_twiddles_neon;
    const auto twiddle = [n](int32_t product) {
        const float phase = kMinusTwoPi * (static_cast<float>(product) / static_cast<float>(n));
        return ne10_fft_cpx_float32_t{static_cast<float>(std::cos(static_cast<double>(phase))),
                                      static_cast<float>(std::sin(static_cast<double>(phase)))};
    };
    for (int32_t i = 1; i < 4; ++i)
        for (int32_t j = 0; j < 4; ++j) tw[4 * i - 4 + j] = twiddle(i * j);
    for (int32_t k = 1; k < n / 32; ++k)
        for (int32_t s = 1; s < 4; ++s)
            for (int32_t j = 0; j < 4; ++j) tw[12 * k + j + 4 * (s - 1)] = twiddle((4 * k + j) * s);
    *cursor = at + fft_ne10_plan_bytes(n);
    return plan;
}
#elif OVU_FFT_NE10
static_assert(sizeof(ne10_fft_r2c_state_float32_t) <= 32, "the plan's record fits its 32 bytes");
static_assert(sizeof(ne10_fft_cpx_float32_t) == sizeof(Complex));

// Ne10's real-transform plan for n points (a power of two, 16 or more) at
// *cursor within [*cursor, end); advances the cursor. The record, factors
// and tables are the ones Ne10's allocating set-up makes, computed with the
// same float operations in the same order, so the transforms are the ones
// that set-up gives. (Ne10's exported twiddle generators fill the tables of
// its other transforms, laid out differently; only the factoring is shared.)
ne10_fft_r2c_cfg_float32_t build_ne10_plan(int32_t n, unsigned char** cursor, unsigned char* end) {
    unsigned char* at = align_up(*cursor);
    if (n < 16 || (n & (n - 1)) != 0 || at >= end || end - at < fft_ne10_plan_bytes(n)) return nullptr;
    const int32_t ncfft = n / 2;  // the real transform is a complex one of n/2 points and a split
    auto* plan = reinterpret_cast<ne10_fft_r2c_state_float32_t*>(at);
    plan->ncfft = ncfft;
    plan->factors = reinterpret_cast<ne10_int32_t*>(at + 32);
    plan->twiddles = reinterpret_cast<ne10_fft_cpx_float32_t*>(at + 32 + 256);
    plan->super_twiddles = plan->twiddles + ncfft;
    plan->buffer = plan->super_twiddles + ncfft / 2;
    if (ne10_factor(ncfft, plan->factors, NE10_FACTOR_DEFAULT) != NE10_OK) return nullptr;

    // The complex transform's twiddles, stage by stage from the second:
    // for a radix-4 stage of m butterflies with stride s, exp(-2 pi i k s j / ncfft)
    // for k = 1, 2, 3 and j < m, in three rows of m.
    constexpr float kMinusTwoPi = -6.28318548f;  // -2 pi in float
    constexpr float kMinusPi = -3.14159274f;     // -pi in float
    const float inverse_ncfft = 1.0f / static_cast<float>(ncfft);
    const ne10_int32_t* factors = plan->factors;
    const int32_t stages = factors[0];
    int32_t stride1 = factors[1], stride2 = 2 * factors[1], stride3 = 3 * factors[1];
    ne10_fft_cpx_float32_t* tw = plan->twiddles;
    for (int32_t stage = stages - 1; stage > 0; --stage) {
        stride1 >>= 2;
        stride2 >>= 2;
        stride3 >>= 2;
        const int32_t m = factors[2 * stage + 1];
        const float step1 = static_cast<float>(stride1) * kMinusTwoPi * inverse_ncfft;
        const float step2 = static_cast<float>(stride2) * kMinusTwoPi * inverse_ncfft;
        const float step3 = static_cast<float>(stride3) * kMinusTwoPi * inverse_ncfft;
        for (int32_t j = 0; j < m; ++j) {
            const float fj = static_cast<float>(j);
            tw[j] = {std::cos(step1 * fj), std::sin(step1 * fj)};
            tw[m + j] = {std::cos(step2 * fj), std::sin(step2 * fj)};
            tw[2 * m + j] = {std::cos(step3 * fj), std::sin(step3 * fj)};
        }
        tw += 3 * m;
    }
    // The split's twiddles: exp(-i pi ((k + 1) / ncfft + 1/2)) for k < ncfft/2.
    for (int32_t k = 0; k < ncfft / 2; ++k) {
        const float phase = (static_cast<float>(k + 1) * inverse_ncfft + 0.5f) * kMinusPi;
        plan->super_twiddles[k] = {std::cos(phase), std::sin(phase)};
    }
    *cursor = at + fft_ne10_plan_bytes(n);
    return plan;
}
#else
// Builds one plan at *cursor within [*cursor, end); advances the cursor.
kiss_fftr_cfg build_plan(int n, bool inverse, unsigned char** cursor, unsigned char* end) {
    unsigned char* at = align_up(*cursor);
    if (at >= end) return nullptr;
    size_t room = static_cast<size_t>(end - at);
    kiss_fftr_cfg plan = kiss_fftr_alloc(n, inverse ? 1 : 0, at, &room);
    if (plan != nullptr) *cursor = at + room;
    return plan;
}

#endif

}  // namespace

int32_t FFT_GetBufferSize(int32_t n) {
    return fft_area_bytes(n);
}

// The AT_HWCAP bit that says the processor has the Advanced SIMD unit the
// build relies on: NEON on 32-bit ARM, ASIMD on 64-bit ARM, which are
// different bits (bit 12 of a 64-bit core's word is another feature, one
// that Cortex-A53 and A72 lack).
#if defined(__ARM_NEON) && defined(__linux__)
#if defined(__aarch64__)
constexpr unsigned long kHwcapAdvancedSimd = 1ul << 1;  // HWCAP_ASIMD
#else
constexpr unsigned long kHwcapAdvancedSimd = 1ul << 12;  // HWCAP_NEON
#endif
#endif

int32_t fft_cpu_setup() {
#if defined(__ARM_NEON) && defined(__linux__)
    if ((getauxval(AT_HWCAP) & kHwcapAdvancedSimd) == 0) return -1;
#endif
    return 0;
}

int32_t FFT_Init(FftEngine* engine) {
    if (engine == nullptr) {
        ovu_log<Msg::kFftNullHandle>();
        return -1;
    }
    if (engine->initialised == 1) {
        ovu_log<kFftUsesNe10 ? Msg::kFftInitAlready : Msg::kFftKissInitAlready>();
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
    // The plans share the area that FFT_GetBufferSize reserves for 512 points.
    auto* cursor = static_cast<unsigned char*>(engine->config);
    unsigned char* const end = cursor + FFT_GetBufferSize(kFftSize);
#if OVU_FFT_NE10
    // Ne10's one plan serves both directions. Its library set-up (ne10_init)
    // is not called: it only points Ne10's dispatch table at the NEON or the
    // C functions after reading the processor's features from a file; these
    // transforms call the NEON functions themselves, on a processor that
    // fft_cpu_setup has found to have NEON.
    void* forward = nullptr;
    void* inverse = nullptr;
    if (engine->size > 0) forward = inverse = build_ne10_plan(engine->size, &cursor, end);
#else
    kiss_fftr_cfg forward = nullptr, inverse = nullptr;
    if (engine->size > 0 && engine->size % 2 == 0) {
        forward = build_plan(engine->size, false, &cursor, end);
        if (forward != nullptr) inverse = build_plan(engine->size, true, &cursor, end);
    }
#endif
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

void fft_forward(FftEngine& engine, const float* in, Complex* out) {
#if OVU_FFT_NE10
    // Ne10's forward transform is unscaled, as KissFFT's is. It reads in
    // and works in its plan's buffer.
    ne10_fft_r2c_1d_float32_neon(reinterpret_cast<ne10_fft_cpx_float32_t*>(out), const_cast<float*>(in),
                                 static_cast<ne10_fft_r2c_cfg_float32_t>(engine.config));
#else
    static_assert(sizeof(kiss_fft_cpx) == sizeof(Complex));
    kiss_fftr(static_cast<kiss_fftr_cfg>(engine.config), in, reinterpret_cast<kiss_fft_cpx*>(out));
#endif
}

void fft_inverse(FftEngine& engine, const Complex* in, float* out) {
#if OVU_FFT_NE10
    // Ne10's inverse carries the 1/n itself. On 64-bit ARM it passes the
    // half-rate bin's real part through bin 0's imaginary part and clears
    // that on return: put back as it was.
#if defined(__aarch64__)
    const float dc_imaginary = in[0].im;
#endif
    ne10_fft_c2r_1d_float32_neon(out, reinterpret_cast<ne10_fft_cpx_float32_t*>(const_cast<Complex*>(in)),
                                 static_cast<ne10_fft_r2c_cfg_float32_t>(engine.config));
#if defined(__aarch64__)
    const_cast<Complex*>(in)[0].im = dc_imaginary;
#endif
#else
    kiss_fftri(static_cast<kiss_fftr_cfg>(engine.inverse_config), reinterpret_cast<const kiss_fft_cpx*>(in), out);
    // The plan leaves out the 1/n of the inverse; n is a power of two,
    // so multiplying by its reciprocal is exact.
    const float scale = 1.0f / static_cast<float>(engine.size);
    for (int32_t i = 0; i < engine.size; ++i) out[i] *= scale;
#endif
}

void FFT_Exec(FftEngine* engine, int32_t n, int32_t direction, float* buffer) {
    if (engine == nullptr) {
        ovu_log<kFftUsesNe10 ? Msg::kFftExecNull : Msg::kFftKissExecNull>();
        return;
    }
    if (n != engine->size) return;
    const size_t spectrum_bytes = static_cast<size_t>(n / 2 + 1) * sizeof(Complex);
    if (direction == kFftForward) {
        fft_forward(*engine, buffer, engine->scratch);
        std::memcpy(buffer, engine->scratch, spectrum_bytes);
    } else if (direction == kFftInverse) {
        std::memcpy(engine->scratch, buffer, spectrum_bytes);
        fft_inverse(*engine, engine->scratch, buffer);
        buffer[n] = 0.0f;
        buffer[n + 1] = 0.0f;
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
