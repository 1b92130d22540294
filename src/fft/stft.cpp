#include "fft/stft.h"

#include <array>
#include <cmath>
#include <cstring>

#include "common/lanes.h"
#include "fft/fft_engine.h"

// The NEON paths below give exactly the plain loops' values (the same
// products, sums and conversions, four at a time), except the suppressor's
// analysis, which multiplies by the norm's reciprocal instead of dividing.
#if OVU_FAST_PATHS && defined(OVU_LANES_NEON)
#define OVU_STFT_NEON 1
#endif

namespace ovu {

// Generated: float(0.54 - 0.46 * cos(2 * pi * i / 511)) for i = 0..255, the
// cosine in double precision; each literal is the shortest that reads back
// as the same float.
constexpr float kHalfWindow512[kHalfWindow] = {
    0.08f, 0.08003477f, 0.080139086f, 0.08031292f, 0.08055626f, 0.08086906f,
    0.08125127f, 0.081702836f, 0.0822237f, 0.08281376f, 0.08347295f, 0.08420116f,
    0.08499827f, 0.08586419f, 0.08679875f, 0.08780184f, 0.08887329f, 0.090012945f,
    0.09122063f, 0.092496164f, 0.09383936f, 0.09525f, 0.09672789f, 0.09827279f,
    0.09988448f, 0.10156271f, 0.10330722f, 0.10511775f, 0.10699403f, 0.10893578f,
    0.1109427f, 0.11301448f, 0.115150824f, 0.11735139f, 0.11961586f, 0.12194388f,
    0.12433512f, 0.12678918f, 0.12930574f, 0.13188437f, 0.1345247f, 0.13722634f,
    0.13998888f, 0.1428119f, 0.14569496f, 0.14863762f, 0.15163946f, 0.15470003f,
    0.15781882f, 0.16099542f, 0.1642293f, 0.16752f, 0.17086703f, 0.17426984f,
    0.17772795f, 0.18124084f, 0.18480797f, 0.1884288f, 0.19210277f, 0.19582935f,
    0.19960797f, 0.20343803f, 0.20731899f, 0.21125025f, 0.2152312f, 0.21926126f,
    0.2233398f, 0.22746623f, 0.23163989f, 0.23586018f, 0.24012646f, 0.24443807f,
    0.24879436f, 0.2531947f, 0.25763837f, 0.26212475f, 0.26665312f, 0.27122283f,
    0.2758332f, 0.28048345f, 0.285173f, 0.28990105f, 0.2946669f, 0.29946983f,
    0.30430916f, 0.3091841f, 0.31409395f, 0.31903794f, 0.32401535f, 0.3290254f,
    0.33406734f, 0.33914044f, 0.34424388f, 0.34937695f, 0.3545388f, 0.35972872f,
    0.3649459f, 0.37018952f, 0.3754588f, 0.38075298f, 0.38607123f, 0.39141276f,
    0.39677677f, 0.4021624f, 0.4075689f, 0.4129954f, 0.4184411f, 0.4239052f,
    0.42938682f, 0.43488517f, 0.44039944f, 0.44592875f, 0.45147228f, 0.4570292f,
    0.46259865f, 0.46817982f, 0.47377184f, 0.47937387f, 0.48498505f, 0.49060458f,
    0.49623156f, 0.50186515f, 0.5075045f, 0.5131488f, 0.51879716f, 0.5244487f,
    0.5301026f, 0.53575796f, 0.541414f, 0.54706985f, 0.5527246f, 0.55837744f,
    0.5640275f, 0.5696739f, 0.57531583f, 0.5809524f, 0.5865828f, 0.5922062f,
    0.59782165f, 0.60342836f, 0.6090255f, 0.61461216f, 0.6201876f, 0.6257509f,
    0.6313012f, 0.6368377f, 0.6423596f, 0.647866f, 0.65335613f, 0.6588291f,
    0.6642841f, 0.6697203f, 0.6751369f, 0.68053305f, 0.685908f, 0.6912609f,
    0.69659084f, 0.70189714f, 0.707179f, 0.71243554f, 0.7176661f, 0.7228697f,
    0.7280457f, 0.7331932f, 0.7383116f, 0.7434f, 0.74845755f, 0.75348365f,
    0.7584775f, 0.7634383f, 0.7683653f, 0.7732578f, 0.77811503f, 0.7829362f,
    0.78772074f, 0.7924678f, 0.79717666f, 0.8018466f, 0.806477f, 0.81106716f,
    0.81561625f, 0.82012373f, 0.82458884f, 0.8290109f, 0.83338934f, 0.8377234f,
    0.8420124f, 0.8462557f, 0.8504528f, 0.85460293f, 0.8587055f, 0.8627599f,
    0.86676544f, 0.87072164f, 0.8746278f, 0.8784834f, 0.8822878f, 0.88604045f,
    0.8897408f, 0.8933883f, 0.8969823f, 0.9005224f, 0.904008f, 0.9074385f,
    0.9108135f, 0.9141324f, 0.91739476f, 0.92060006f, 0.92374784f, 0.92683756f,
    0.9298688f, 0.9328411f, 0.93575406f, 0.93860716f, 0.9414f, 0.9441321f,
    0.94680315f, 0.9494127f, 0.9519603f, 0.95444566f, 0.95686835f, 0.95922804f,
    0.96152437f, 0.9637569f, 0.9659254f, 0.9680295f, 0.9700689f, 0.9720433f,
    0.9739523f, 0.97579575f, 0.97757334f, 0.9792847f, 0.9809297f, 0.982508f,
    0.98401946f, 0.98546374f, 0.98684067f, 0.98815006f, 0.9893917f, 0.9905654f,
    0.99167097f, 0.99270827f, 0.9936771f, 0.99457735f, 0.9954089f, 0.9961716f,
    0.9968653f, 0.9974899f, 0.9980454f, 0.99853164f, 0.9989485f, 0.999296f,
    0.99957407f, 0.9997827f, 0.99992174f, 0.9999913f,
};

namespace {

// Moves a 512-entry history on by one hop: entries 128..511 to 0..383.
[[maybe_unused]] void shift_history(float* history) {
    std::memmove(history, history + kFrameSamples, (kFftSize - kFrameSamples) * sizeof(float));
}

// The hop of a ring history that the next push overwrites, which is also
// its oldest: entries 128 (hops % 4) .. + 127.
[[maybe_unused]] inline float* oldest_hop(float* history, uint32_t hops) {
    return history + hops % 4 * kFrameSamples;
}

// Where a history's next hop of samples goes: over a ring's oldest hop, or
// after the history has moved on by one hop, into its last 128 entries.
[[maybe_unused]] float* next_hop(float* history, uint32_t hops) {
    if constexpr (kHistoryRing) return oldest_hop(history, hops);
    shift_history(history);
    return history + kFftSize - kFrameSamples;
}

constexpr float kInt16Max = 32767.0f;
constexpr float kInt16Min = -32768.0f;

// A float as a 16-bit sample: clipped, truncated toward zero, 0 for NaN.
[[maybe_unused]] inline int16_t to_sample(float v) {
    if (v > kInt16Max) return INT16_MAX;
    if (v < kInt16Min) return INT16_MIN;
    if (std::isnan(v)) return 0;  // no defined conversion; a silent sample
    return static_cast<int16_t>(v);  // truncation toward zero
}

// The whole window, W(i) for i = 0..511, for the lanes to load four at a
// time without reversing the second half.
constexpr std::array<float, kFftSize> whole_window() {
    std::array<float, kFftSize> w{};
    for (int i = 0; i < kFftSize; ++i) w[static_cast<size_t>(i)] = kHalfWindow512[i < kHalfWindow ? i : kFftSize - 1 - i];
    return w;
}
[[maybe_unused]] alignas(16) constexpr std::array<float, kFftSize> kWindow512 = whole_window();

#if OVU_STFT_NEON
// bf_window_norm's value, formed by the same float operations in the same
// order (the square root correctly rounded, as the processor's is).
constexpr float window_norm() {
    float sum = 0.0f;
    for (int i = 0; i < kHalfWindow; ++i) sum += kHalfWindow512[i] * kHalfWindow512[i];
    return __builtin_sqrtf(sum * 2.0f);
}
constexpr float kWindowNorm = window_norm();

// W(i) * gain for i = 0..511, each product rounded as the passes below
// round it, for the two gains the suppressor's analysis and synthesis take:
// the window's norm's reciprocal and the norm. With the norm bf_window_norm
// gives, they read these instead of multiplying the window by the gain in
// every frame.
constexpr std::array<float, kFftSize> scaled_window(float gain) {
    std::array<float, kFftSize> w{};
    for (int i = 0; i < kFftSize; ++i) w[static_cast<size_t>(i)] = kWindow512[static_cast<size_t>(i)] * gain;
    return w;
}
alignas(16) constexpr std::array<float, kFftSize> kWindowOverNorm = scaled_window(1.0f / kWindowNorm);
alignas(16) constexpr std::array<float, kFftSize> kWindowTimesNorm = scaled_window(kWindowNorm);
#endif

#if OVU_STFT_NEON
// W(i) .. W(i + 3).
inline float32x4_t window4(int i) { return vld1q_f32(kWindow512.data() + i); }

// Four 16-bit samples as floats.
inline float32x4_t int16x4_to_f32(int16x4_t s) { return vcvtq_f32_s32(vmovl_s16(s)); }

// Four sums as clipped 16-bit samples: the conversion truncates toward
// zero, saturates and gives 0 for NaN; the narrowing saturates to 16 bits.
inline int16x4_t f32_to_samples(float32x4_t v) { return vqmovn_s32(vcvtq_s32_f32(v)); }

// to[i] = (W(at + i) * scale) * from[i] for one hop of 128 entries. On
// 32-bit ARM the loop is written out so that every load and store moves its
// own pointer on (GCC recomputes the addresses of intrinsic loads each time).
inline void window_scaled_hop(const float* from, int at, float32x4_t scale, float* to) {
    const float* window = kWindow512.data() + at;
#if defined(__arm__)
    int n = kFrameSamples / 8;
    asm volatile(
        "1:\n\t"
        "vld1.32 {d20-d21}, [%[window] :128]!\n\t"
        "vld1.32 {d22-d23}, [%[window] :128]!\n\t"
        "vld1.32 {d16-d17}, [%[from]]!\n\t"
        "vld1.32 {d18-d19}, [%[from]]!\n\t"
        "vmul.f32 q10, q10, %q[scale]\n\t"
        "vmul.f32 q11, q11, %q[scale]\n\t"
        "vmul.f32 q8, q10, q8\n\t"
        "vmul.f32 q9, q11, q9\n\t"
        "subs %[n], %[n], #1\n\t"
        "vst1.32 {d16-d17}, [%[to]]!\n\t"
        "vst1.32 {d18-d19}, [%[to]]!\n\t"
        "bne 1b"
        : [from] "+r"(from), [window] "+r"(window), [to] "+r"(to), [n] "+r"(n)
        : [scale] "w"(scale)
        : "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "cc", "memory");
#else
    for (int i = 0; i < kFrameSamples; i += 4)
        vst1q_f32(to + i, vmulq_f32(vmulq_f32(vld1q_f32(window + i), scale), vld1q_f32(from + i)));
#endif
}

// to[i] = window[at + i] * from[i] for one hop of 128 entries, the window
// already scaled (see kWindowOverNorm).
inline void window_prescaled_hop(const float* from, const float* window, int at, float* to) {
    window += at;
#if defined(__arm__)
    int n = kFrameSamples / 8;
    asm volatile(
        "1:\n\t"
        "vld1.32 {d20-d21}, [%[window] :128]!\n\t"
        "vld1.32 {d22-d23}, [%[window] :128]!\n\t"
        "vld1.32 {d16-d17}, [%[from]]!\n\t"
        "vld1.32 {d18-d19}, [%[from]]!\n\t"
        "vmul.f32 q8, q10, q8\n\t"
        "vmul.f32 q9, q11, q9\n\t"
        "subs %[n], %[n], #1\n\t"
        "vst1.32 {d16-d17}, [%[to]]!\n\t"
        "vst1.32 {d18-d19}, [%[to]]!\n\t"
        "bne 1b"
        : [from] "+r"(from), [window] "+r"(window), [to] "+r"(to), [n] "+r"(n)
        :
        : "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "cc", "memory");
#else
    for (int i = 0; i < kFrameSamples; i += 4) vst1q_f32(to + i, vmulq_f32(vld1q_f32(window + i), vld1q_f32(from + i)));
#endif
}

// to[m][i] = W(at + i) * from[m][i] for one hop of 128 entries of each of
// the four microphones, whose histories (from) and frames (to) lie 512
// entries apart: each four entries of the window loaded once for the four
// microphones' products. On 32-bit ARM each load and store moves its
// pointer on to the next microphone's row, the last back to the first's.
inline void window_hop_of_mics(const float* from, int at, float* to) {
    const float* window = kWindow512.data() + at;
#if defined(__arm__)
    static_assert(sizeof(float) * kFftSize == 2048, "the rows lie 2048 bytes apart");
    const int next = 2048 - 16, back = 32 - 3 * 2048 - 16;
    int n = kFrameSamples / 8;
#define OVU_MIC(step)                                   \
    "vld1.32 {d16-d17}, [%[from]]!\n\t"               \
    "vld1.32 {d18-d19}, [%[from]], %[" step "]\n\t"   \
    "vmul.f32 q8, q8, q10\n\t"                        \
    "vmul.f32 q9, q9, q11\n\t"                        \
    "vst1.32 {d16-d17}, [%[to]]!\n\t"                 \
    "vst1.32 {d18-d19}, [%[to]], %[" step "]\n\t"
    asm volatile(
        "1:\n\t"
        "vld1.32 {d20-d21}, [%[window] :128]!\n\t"
        "vld1.32 {d22-d23}, [%[window] :128]!\n\t"
        OVU_MIC("next") OVU_MIC("next") OVU_MIC("next")
        "subs %[n], %[n], #1\n\t"
        OVU_MIC("back")
        "bne 1b"
        : [from] "+r"(from), [window] "+r"(window), [to] "+r"(to), [n] "+r"(n)
        : [next] "r"(next), [back] "r"(back)
        : "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "cc", "memory");
#undef OVU_MIC
#else
    for (int i = 0; i < kFrameSamples; i += 4) {
        const float32x4_t w = vld1q_f32(window + i);
        for (int m = 0; m < kMics; ++m)
            vst1q_f32(to + m * kFftSize + i, vmulq_f32(vld1q_f32(from + m * kFftSize + i), w));
    }
#endif
}

// Bins 0..255 of the four microphones' spectra (mic[m], one row each) to
// the bin-major spectra, whole rows at a time: four bins of each microphone
// per pass, two bins' halves swapped between the loaded pairs so that each
// bin's four entries stand in four consecutive registers, stored as its
// 32-byte row. The rows written run ahead of no microphone's unread bins
// where a microphone's row lies in the last 2056 bytes of the spectra.
inline void scatter_rows(const Complex* const mic[kMics], Complex* rows) {
#if defined(__arm__)
    const Complex* m0 = mic[0];
    const Complex* m1 = mic[1];
    const Complex* m2 = mic[2];
    const Complex* m3 = mic[3];
    int n = (kBins - 1) / 4;
    asm volatile(
        "1:\n\t"
        "vld1.32 {d16-d17}, [%[m0]]!\n\t"
        "vld1.32 {d20-d21}, [%[m1]]!\n\t"
        "vld1.32 {d18-d19}, [%[m2]]!\n\t"
        "vld1.32 {d22-d23}, [%[m3]]!\n\t"
        "vld1.32 {d24-d25}, [%[m0]]!\n\t"
        "vld1.32 {d28-d29}, [%[m1]]!\n\t"
        "vld1.32 {d26-d27}, [%[m2]]!\n\t"
        "vld1.32 {d30-d31}, [%[m3]]!\n\t"
        "vswp d17, d20\n\t"
        "vswp d19, d22\n\t"
        "vswp d25, d28\n\t"
        "vswp d27, d30\n\t"
        "subs %[n], %[n], #1\n\t"
        "vst1.32 {d16-d19}, [%[rows]]!\n\t"
        "vst1.32 {d20-d23}, [%[rows]]!\n\t"
        "vst1.32 {d24-d27}, [%[rows]]!\n\t"
        "vst1.32 {d28-d31}, [%[rows]]!\n\t"
        "bne 1b"
        : [m0] "+r"(m0), [m1] "+r"(m1), [m2] "+r"(m2), [m3] "+r"(m3), [rows] "+r"(rows), [n] "+r"(n)
        :
        : "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "d28", "d29", "d30",
          "d31", "cc", "memory");
#else
    for (int k = 0; k + 1 < kBins; k += 2) {
        float32x4_t v[kMics];
        for (int m = 0; m < kMics; ++m) v[m] = vld1q_f32(&mic[m][k].re);
        for (int m = 0; m < kMics; ++m) {
            vst1_f32(&rows[k * kMics + m].re, vget_low_f32(v[m]));
            vst1_f32(&rows[(k + 1) * kMics + m].re, vget_high_f32(v[m]));
        }
    }
#endif
}
#endif

}  // namespace

float bf_window_norm() {
    float sum = 0.0f;
    for (int i = 0; i < kHalfWindow; ++i) sum += kHalfWindow512[i] * kHalfWindow512[i];
    // The mirrored half contributes the same sum again.
    return std::sqrt(sum * 2.0f);
}

void bf_push_input(StftState& stft, const int16_t* input) {
    const uint32_t hops = stft.mic_hops;
    stft.mic_hops = hops + 1;
#if OVU_STFT_NEON
    float* to[kMics];
    for (int m = 0; m < kMics; ++m) to[m] = oldest_hop(stft.mic_history[m], hops);
#if defined(__arm__)
    // Eight instants of the four microphones per pair of de-interleaving
    // loads, each microphone's eight samples widened, converted and stored
    // straight from the registers the loads filled (GCC's code of the
    // intrinsics stores them to the stack and loads them back).
    int n = kFrameSamples / 8;
    asm volatile(
        "1:\n\t"
        "vld4.16 {d16, d18, d20, d22}, [%[in]]!\n\t"
        "vld4.16 {d17, d19, d21, d23}, [%[in]]!\n\t"
        "vmovl.s16 q12, d16\n\t"
        "vmovl.s16 q13, d17\n\t"
        "vmovl.s16 q14, d18\n\t"
        "vmovl.s16 q15, d19\n\t"
        "vcvt.f32.s32 q12, q12\n\t"
        "vcvt.f32.s32 q13, q13\n\t"
        "vcvt.f32.s32 q14, q14\n\t"
        "vcvt.f32.s32 q15, q15\n\t"
        "vst1.32 {d24-d25}, [%[to0]]!\n\t"
        "vst1.32 {d26-d27}, [%[to0]]!\n\t"
        "vst1.32 {d28-d29}, [%[to1]]!\n\t"
        "vst1.32 {d30-d31}, [%[to1]]!\n\t"
        "vmovl.s16 q12, d20\n\t"
        "vmovl.s16 q13, d21\n\t"
        "vmovl.s16 q14, d22\n\t"
        "vmovl.s16 q15, d23\n\t"
        "vcvt.f32.s32 q12, q12\n\t"
        "vcvt.f32.s32 q13, q13\n\t"
        "vcvt.f32.s32 q14, q14\n\t"
        "vcvt.f32.s32 q15, q15\n\t"
        "subs %[n], %[n], #1\n\t"
        "vst1.32 {d24-d25}, [%[to2]]!\n\t"
        "vst1.32 {d26-d27}, [%[to2]]!\n\t"
        "vst1.32 {d28-d29}, [%[to3]]!\n\t"
        "vst1.32 {d30-d31}, [%[to3]]!\n\t"
        "bne 1b"
        : [in] "+r"(input), [to0] "+r"(to[0]), [to1] "+r"(to[1]), [to2] "+r"(to[2]), [to3] "+r"(to[3]), [n] "+r"(n)
        :
        : "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "d28", "d29", "d30",
          "d31", "cc", "memory");
#else
    // Eight instants of the four microphones per load, de-interleaved.
    for (int t = 0; t < kFrameSamples; t += 8) {
        const int16x8x4_t v = vld4q_s16(input + kMics * t);
        for (int m = 0; m < kMics; ++m) {
            vst1q_f32(to[m] + t, int16x4_to_f32(vget_low_s16(v.val[m])));
            vst1q_f32(to[m] + t + 4, int16x4_to_f32(vget_high_s16(v.val[m])));
        }
    }
#endif
#else
    for (int m = 0; m < kMics; ++m) {
        float* to = next_hop(stft.mic_history[m], hops);
        for (int t = 0; t < kFrameSamples; ++t) to[t] = static_cast<float>(input[kMics * t + m]);
    }
#endif
}

void bf_analyze_mics(const StftState& stft, FftEngine& fft, FrameBuffer work, std::span<Complex, kBins> spare,
                     std::span<Complex[kMics], kBins> mic_spectrum) {
    Complex(*__restrict spectra)[kMics] = mic_spectrum.data();
#if OVU_STFT_NEON
    // The four microphones' frames windowed into the spectra's first 8192
    // bytes, each transformed into a row of its own, the last first: the
    // engine's row, the spectra's last 2056 bytes (the last frame's until
    // its transform; the rows' scatter overwrites them only after reading
    // them), the work row and the spare row; then all four scattered at once.
    float* const frames = &spectra[0][0].re;
    Complex* const out[kMics] = {spare.data(), reinterpret_cast<Complex*>(work.data()),
                                 &spectra[0][0] + (kMics - 1) * kBins, fft.scratch};
    static_assert(sizeof(Complex) * kBins <= sizeof(float) * (kFftSize + 2), "a spectrum fits the work row");
    static_assert(sizeof(float) * kFftSize * (kMics - 1) <= sizeof(Complex) * (kMics - 1) * kBins,
                  "the third frame ends before the spectra's last 2056 bytes");
    static_assert(sizeof(float) * kFftSize * kMics <= sizeof(Complex) * kMics * kBins, "the frames fit the spectra");
    // The ring's four hops, oldest first.
    for (int h = 0; h < 4; ++h) {
        const uint32_t hop = (stft.mic_hops + static_cast<uint32_t>(h)) % 4;
        window_hop_of_mics(&stft.mic_history[0][hop * kFrameSamples], h * kFrameSamples, frames + h * kFrameSamples);
    }
    for (int m = kMics - 1; m >= 0; --m) fft_forward(fft, frames + m * kFftSize, out[m]);
    Complex last[kMics];
    for (int m = 0; m < kMics; ++m) last[m] = out[m][kBins - 1];
    scatter_rows(out, &spectra[0][0]);
    for (int m = 0; m < kMics; ++m) spectra[kBins - 1][m] = last[m];
#else
    // The history, the frame, the transform's spectrum and the spectra are
    // distinct rows.
    (void)spare;
    float* __restrict frame = work.data();
    const Complex* __restrict bins = fft.scratch;
    for (int m = 0; m < kMics; ++m) {
        const float* __restrict history = stft.mic_history[m];
        for (int i = 0; i < kFftSize; ++i) frame[i] = history[bf_history_index(stft.mic_hops, i)] * bf_window(i);
        fft_forward(fft, frame, fft.scratch);
        for (int k = 0; k < kBins; ++k) spectra[k][m] = bins[k];
    }
#endif
}

void bf_synthesize(FftEngine& fft, std::span<const Complex, kBins> spectrum, float gain, FrameBuffer work) {
    float* __restrict frame = work.data();
    fft_inverse(fft, spectrum.data(), frame);
#if OVU_STFT_NEON
    for (int i = 0; i < kFftSize; i += 4)
        vst1q_f32(frame + i, vmulq_f32(vmulq_n_f32(window4(i), gain), vld1q_f32(frame + i)));
#else
    for (int i = 0; i < kFftSize; ++i) frame[i] = (bf_window(i) * gain) * frame[i];
#endif
}

void bf_overlap_add(const float* frame, float* accumulator, int16_t* output, float gain) {
#if OVU_STFT_NEON
    // The move by one hop is folded into the sum.
    for (int i = 0; i < kFrameSamples; i += 8) {
        const float32x4_t a = vaddq_f32(vld1q_f32(accumulator + i), vld1q_f32(frame + i));
        const float32x4_t b = vaddq_f32(vld1q_f32(accumulator + i + 4), vld1q_f32(frame + i + 4));
        vst1q_s16(output + i, vcombine_s16(f32_to_samples(vmulq_n_f32(a, gain)), f32_to_samples(vmulq_n_f32(b, gain))));
    }
    for (int i = 0; i < kFftSize - 2 * kFrameSamples; i += 4) {
        const int j = i + kFrameSamples;
        vst1q_f32(accumulator + i, vaddq_f32(vld1q_f32(accumulator + j), vld1q_f32(frame + j)));
    }
    for (int i = kFftSize - 2 * kFrameSamples; i < kFftSize - kFrameSamples; i += 4)
        vst1q_f32(accumulator + i, vld1q_f32(frame + i + kFrameSamples));
#else
    for (int i = 0; i < kFftSize; ++i) accumulator[i] += frame[i];
    for (int i = 0; i < kFrameSamples; ++i) output[i] = to_sample(accumulator[i] * gain);
    shift_history(accumulator);
    std::memset(accumulator + kFftSize - kFrameSamples, 0, kFrameSamples * sizeof(float));
#endif
}

#if OVU_STFT_NEON
namespace {

// The NEON pass of bf_synthesize_overlap_add over the inverse transform's
// frame: (window(i) * gain) * s(i), where a unit gain leaves window(i) as
// it is (the window itself, or one already scaled by the gain).
template <bool kUnitGain>
void window_overlap_add(const float* __restrict frame, const float* w, float window_gain, float* __restrict acc,
                        int16_t* __restrict output, float output_gain) {
    const float32x4_t wg = vdupq_n_f32(window_gain), og = vdupq_n_f32(output_gain);
#if defined(__arm__)
    // The window, the frame and the accumulator's reads run on through the
    // three parts (samples out, the sum moved on, the frame's last hop
    // stored); each load and store moves its own pointer on.
    const float* read = acc;
    float* write = acc;
    int n;
#define OVU_WINDOWED                                  \
    "vld1.32 {d20-d21}, [%[w] :128]!\n\t"             \
    "vld1.32 {d22-d23}, [%[w] :128]!\n\t"             \
    "vld1.32 {d16-d17}, [%[frame]]!\n\t"              \
    "vld1.32 {d18-d19}, [%[frame]]!\n\t"
#define OVU_WINDOW_GAIN                               \
    "vmul.f32 q10, q10, %q[wg]\n\t"                    \
    "vmul.f32 q11, q11, %q[wg]\n\t"
#define OVU_OVERLAP_ADD(gain)                                      \
    asm volatile(                                                  \
        "mov %[n], #16\n"                                          \
        "1:\n\t" OVU_WINDOWED gain                                 \
        "vmul.f32 q8, q10, q8\n\t"                                 \
        "vmul.f32 q9, q11, q9\n\t"                                 \
        "vld1.32 {d20-d21}, [%[read]]!\n\t"                        \
        "vld1.32 {d22-d23}, [%[read]]!\n\t"                        \
        "vadd.f32 q8, q10, q8\n\t"                                 \
        "vadd.f32 q9, q11, q9\n\t"                                 \
        "vmul.f32 q8, q8, %q[og]\n\t"                              \
        "vmul.f32 q9, q9, %q[og]\n\t"                              \
        "vcvt.s32.f32 q8, q8\n\t"                                  \
        "vcvt.s32.f32 q9, q9\n\t"                                  \
        "vqmovn.s32 d16, q8\n\t"                                   \
        "vqmovn.s32 d17, q9\n\t"                                   \
        "subs %[n], %[n], #1\n\t"                                  \
        "vst1.16 {d16-d17}, [%[output]]!\n\t"                      \
        "bne 1b\n\t"                                               \
        "mov %[n], #32\n"                                          \
        "2:\n\t" OVU_WINDOWED gain                                 \
        "vmul.f32 q8, q10, q8\n\t"                                 \
        "vmul.f32 q9, q11, q9\n\t"                                 \
        "vld1.32 {d20-d21}, [%[read]]!\n\t"                        \
        "vld1.32 {d22-d23}, [%[read]]!\n\t"                        \
        "vadd.f32 q8, q10, q8\n\t"                                 \
        "vadd.f32 q9, q11, q9\n\t"                                 \
        "subs %[n], %[n], #1\n\t"                                  \
        "vst1.32 {d16-d17}, [%[write]]!\n\t"                       \
        "vst1.32 {d18-d19}, [%[write]]!\n\t"                       \
        "bne 2b\n\t"                                               \
        "mov %[n], #16\n"                                          \
        "3:\n\t" OVU_WINDOWED gain                                 \
        "vmul.f32 q8, q10, q8\n\t"                                 \
        "vmul.f32 q9, q11, q9\n\t"                                 \
        "subs %[n], %[n], #1\n\t"                                  \
        "vst1.32 {d16-d17}, [%[write]]!\n\t"                       \
        "vst1.32 {d18-d19}, [%[write]]!\n\t"                       \
        "bne 3b"                                                   \
        : [w] "+r"(w), [frame] "+r"(frame), [read] "+r"(read), [write] "+r"(write), [output] "+r"(output), \
          [n] "=&r"(n)                                                                                   \
        : [wg] "w"(wg), [og] "w"(og)                                                                     \
        : "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "cc", "memory")
    if constexpr (kUnitGain) {
        OVU_OVERLAP_ADD("");
    } else {
        OVU_OVERLAP_ADD(OVU_WINDOW_GAIN);
    }
#undef OVU_OVERLAP_ADD
#undef OVU_WINDOW_GAIN
#undef OVU_WINDOWED
#else
    const auto windowed = [&](int i) {
        const float32x4_t wi = kUnitGain ? vld1q_f32(w + i) : vmulq_f32(vld1q_f32(w + i), wg);
        return vmulq_f32(wi, vld1q_f32(frame + i));
    };
    for (int i = 0; i < kFrameSamples; i += 8) {
        const float32x4_t a = vaddq_f32(vld1q_f32(acc + i), windowed(i));
        const float32x4_t b = vaddq_f32(vld1q_f32(acc + i + 4), windowed(i + 4));
        vst1q_s16(output + i, vcombine_s16(f32_to_samples(vmulq_f32(a, og)), f32_to_samples(vmulq_f32(b, og))));
    }
    for (int i = 0; i < kFftSize - 2 * kFrameSamples; i += 4) {
        const int j = i + kFrameSamples;
        vst1q_f32(acc + i, vaddq_f32(vld1q_f32(acc + j), windowed(j)));
    }
    for (int i = kFftSize - 2 * kFrameSamples; i < kFftSize - kFrameSamples; i += 4)
        vst1q_f32(acc + i, windowed(i + kFrameSamples));
#endif
}

}  // namespace
#endif

void bf_synthesize_overlap_add(FftEngine& fft, std::span<const Complex, kBins> spectrum, float window_gain,
                               FrameBuffer work, float* accumulator, int16_t* output, float output_gain) {
#if OVU_STFT_NEON
    fft_inverse(fft, spectrum.data(), work.data());
    if (window_gain == 1.0f) {
        window_overlap_add<true>(work.data(), kWindow512.data(), window_gain, accumulator, output, output_gain);
    } else if (window_gain == kWindowNorm) {
        window_overlap_add<true>(work.data(), kWindowTimesNorm.data(), window_gain, accumulator, output, output_gain);
    } else {
        window_overlap_add<false>(work.data(), kWindow512.data(), window_gain, accumulator, output, output_gain);
    }
#else
    bf_synthesize(fft, spectrum, window_gain, work);
    bf_overlap_add(work.data(), accumulator, output, output_gain);
#endif
}

void bf_analyze_history(FftEngine& fft, std::span<float, kFftSize> history, uint32_t& hops, const int16_t* samples,
                        float norm, FrameBuffer work, std::span<Complex, kBins> spectrum) {
    // The history, the frame and the spectrum are distinct rows.
    float* __restrict past = history.data();
    float* __restrict frame = work.data();
    const uint32_t before = hops;
    hops = before + 1;
#if OVU_STFT_NEON
    float* to = oldest_hop(past, before);
    for (int t = 0; t < kFrameSamples; t += 8) {
        const int16x8_t v = vld1q_s16(samples + t);
        vst1q_f32(to + t, int16x4_to_f32(vget_low_s16(v)));
        vst1q_f32(to + t + 4, int16x4_to_f32(vget_high_s16(v)));
    }
    if (norm == kWindowNorm) {
        for (int h = 0; h < 4; ++h) {
            const uint32_t hop = (hops + static_cast<uint32_t>(h)) % 4;
            window_prescaled_hop(past + hop * kFrameSamples, kWindowOverNorm.data(), h * kFrameSamples,
                                 frame + h * kFrameSamples);
        }
    } else {
        const float32x4_t inverse_norm = vdupq_n_f32(1.0f / norm);
        for (int h = 0; h < 4; ++h) {
            const uint32_t hop = (hops + static_cast<uint32_t>(h)) % 4;
            window_scaled_hop(past + hop * kFrameSamples, h * kFrameSamples, inverse_norm, frame + h * kFrameSamples);
        }
    }
#else
    float* to = next_hop(past, before);
    for (int t = 0; t < kFrameSamples; ++t) to[t] = static_cast<float>(samples[t]);
    for (int i = 0; i < kFftSize; ++i) frame[i] = (bf_window(i) / norm) * past[bf_history_index(hops, i)];
#endif
    fft_forward(fft, frame, spectrum.data());
}

}  // namespace ovu
