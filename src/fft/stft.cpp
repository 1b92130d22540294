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

constexpr float kInt16Max = 32767.0f;
constexpr float kInt16Min = -32768.0f;

#if OVU_STFT_NEON
// The whole window, W(i) for i = 0..511, for the lanes to load four at a
// time without reversing the second half.
constexpr std::array<float, kFftSize> whole_window() {
    std::array<float, kFftSize> w{};
    for (int i = 0; i < kFftSize; ++i) w[static_cast<size_t>(i)] = kHalfWindow512[i < kHalfWindow ? i : kFftSize - 1 - i];
    return w;
}
alignas(16) constexpr std::array<float, kFftSize> kWindow512 = whole_window();

// W(i) .. W(i + 3).
inline float32x4_t window4(int i) { return vld1q_f32(kWindow512.data() + i); }

// Entries 128..511 of a history to 0..383, sixteen at a time (every load
// lies ahead of every store before it).
inline void shift_history_neon(float* history) {
    for (int i = 0; i < kFftSize - kFrameSamples; i += 16) {
        const float* src = history + kFrameSamples + i;
        const float32x4_t a = vld1q_f32(src), b = vld1q_f32(src + 4), c = vld1q_f32(src + 8),
                          d = vld1q_f32(src + 12);
        vst1q_f32(history + i, a);
        vst1q_f32(history + i + 4, b);
        vst1q_f32(history + i + 8, c);
        vst1q_f32(history + i + 12, d);
    }
}

// Four 16-bit samples as floats.
inline float32x4_t int16x4_to_f32(int16x4_t s) { return vcvtq_f32_s32(vmovl_s16(s)); }
#endif

}  // namespace

float bf_window_norm() {
    float sum = 0.0f;
    for (int i = 0; i < kHalfWindow; ++i) sum += kHalfWindow512[i] * kHalfWindow512[i];
    // The mirrored half contributes the same sum again.
    return std::sqrt(sum * 2.0f);
}

void bf_push_input(StftState& stft, const int16_t* input) {
#if OVU_STFT_NEON
    for (int m = 0; m < kMics; ++m) shift_history_neon(stft.mic_history[m]);
    // Eight instants of the four microphones per load, de-interleaved.
    for (int t = 0; t < kFrameSamples; t += 8) {
        const int16x8x4_t v = vld4q_s16(input + kMics * t);
        for (int m = 0; m < kMics; ++m) {
            float* to = stft.mic_history[m] + kFftSize - kFrameSamples + t;
            vst1q_f32(to, int16x4_to_f32(vget_low_s16(v.val[m])));
            vst1q_f32(to + 4, int16x4_to_f32(vget_high_s16(v.val[m])));
        }
    }
#else
    for (int m = 0; m < kMics; ++m) {
        float* history = stft.mic_history[m];
        shift_history(history);
        for (int t = 0; t < kFrameSamples; ++t) {
            history[kFftSize - kFrameSamples + t] = static_cast<float>(input[kMics * t + m]);
        }
    }
#endif
}

void bf_analyze_mics(const StftState& stft, FftEngine& fft, FrameBuffer work,
                     std::span<Complex[kMics], kBins> mic_spectrum) {
    // The history, the frame, the transform's spectrum and the spectra are
    // distinct rows.
    float* __restrict frame = work.data();
    const Complex* __restrict bins = fft.scratch;
    Complex(*__restrict spectra)[kMics] = mic_spectrum.data();
    for (int m = 0; m < kMics; ++m) {
        const float* __restrict history = stft.mic_history[m];
#if OVU_STFT_NEON
        for (int i = 0; i < kFftSize; i += 4) vst1q_f32(frame + i, vmulq_f32(vld1q_f32(history + i), window4(i)));
        fft_forward(fft, frame, fft.scratch);
        // Two bins per load, each to its row.
        for (int k = 0; k + 1 < kBins; k += 2) {
            const float32x4_t v = vld1q_f32(&bins[k].re);
            vst1_f32(&spectra[k][m].re, vget_low_f32(v));
            vst1_f32(&spectra[k + 1][m].re, vget_high_f32(v));
        }
        spectra[kBins - 1][m] = bins[kBins - 1];
#else
        for (int i = 0; i < kFftSize; ++i) frame[i] = history[i] * bf_window(i);
        fft_forward(fft, frame, fft.scratch);
        for (int k = 0; k < kBins; ++k) spectra[k][m] = bins[k];
#endif
    }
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
    // The conversion truncates toward zero, saturates and gives 0 for NaN;
    // the narrowing saturates to 16 bits: the plain loop's clipping. The
    // move by one hop is folded into the sum.
    for (int i = 0; i < kFrameSamples; i += 8) {
        const float32x4_t a = vaddq_f32(vld1q_f32(accumulator + i), vld1q_f32(frame + i));
        const float32x4_t b = vaddq_f32(vld1q_f32(accumulator + i + 4), vld1q_f32(frame + i + 4));
        const int16x4_t lo = vqmovn_s32(vcvtq_s32_f32(vmulq_n_f32(a, gain)));
        const int16x4_t hi = vqmovn_s32(vcvtq_s32_f32(vmulq_n_f32(b, gain)));
        vst1q_s16(output + i, vcombine_s16(lo, hi));
    }
    for (int i = 0; i < kFftSize - kFrameSamples; i += 4) {
        const int j = i + kFrameSamples;
        vst1q_f32(accumulator + i, vaddq_f32(vld1q_f32(accumulator + j), vld1q_f32(frame + j)));
    }
    for (int i = kFftSize - kFrameSamples; i < kFftSize; i += 4) vst1q_f32(accumulator + i, vdupq_n_f32(0.0f));
#else
    for (int i = 0; i < kFftSize; ++i) accumulator[i] += frame[i];
    for (int i = 0; i < kFrameSamples; ++i) {
        const float v = accumulator[i] * gain;
        int16_t sample;
        if (v > kInt16Max) {
            sample = INT16_MAX;
        } else if (v < kInt16Min) {
            sample = INT16_MIN;
        } else if (std::isnan(v)) {
            sample = 0;  // no defined conversion; a silent sample
        } else {
            sample = static_cast<int16_t>(v);  // truncation toward zero
        }
        output[i] = sample;
    }
    shift_history(accumulator);
    std::memset(accumulator + kFftSize - kFrameSamples, 0, kFrameSamples * sizeof(float));
#endif
}

void bf_analyze_history(FftEngine& fft, std::span<float, kFftSize> history, const int16_t* samples, float norm,
                        FrameBuffer work, std::span<Complex, kBins> spectrum) {
    // The history, the frame and the spectrum are distinct rows.
    float* __restrict past = history.data();
    float* __restrict frame = work.data();
#if OVU_STFT_NEON
    shift_history_neon(past);
    for (int t = 0; t < kFrameSamples; t += 8) {
        const int16x8_t v = vld1q_s16(samples + t);
        vst1q_f32(past + kFftSize - kFrameSamples + t, int16x4_to_f32(vget_low_s16(v)));
        vst1q_f32(past + kFftSize - kFrameSamples + t + 4, int16x4_to_f32(vget_high_s16(v)));
    }
    const float inverse_norm = 1.0f / norm;
    for (int i = 0; i < kFftSize; i += 4)
        vst1q_f32(frame + i, vmulq_f32(vmulq_n_f32(window4(i), inverse_norm), vld1q_f32(past + i)));
#else
    shift_history(past);
    for (int t = 0; t < kFrameSamples; ++t) past[kFftSize - kFrameSamples + t] = static_cast<float>(samples[t]);
    for (int i = 0; i < kFftSize; ++i) frame[i] = (bf_window(i) / norm) * past[i];
#endif
    fft_forward(fft, frame, spectrum.data());
}

}  // namespace ovu
