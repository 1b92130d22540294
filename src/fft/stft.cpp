#include "fft/stft.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>

#include "fft/fft_engine.h"
#include "kernels/kernels.h"

// The kernels give exactly the plain loops' values (the same products, sums
// and conversions), except the fast paths' suppressor analysis, which
// multiplies by the norm's reciprocal instead of dividing.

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
void shift_history(float* history) {
    std::memmove(history, history + kFrameSamples, (kFftSize - kFrameSamples) * sizeof(float));
}

// The hop of a ring history that the next push overwrites, which is also
// its oldest: entries 128 (hops % 4) .. + 127.
inline float* oldest_hop(float* history, uint32_t hops) {
    return history + hops % 4 * kFrameSamples;
}

// Where a history's next hop of samples goes: over a ring's oldest hop, or
// after the history has moved on by one hop, into its last 128 entries.
float* next_hop(float* history, uint32_t hops) {
    if constexpr (kHistoryRing) return oldest_hop(history, hops);
    shift_history(history);
    return history + kFftSize - kFrameSamples;
}

// The whole window, W(i) for i = 0..511, for the lanes to load four at a
// time without reversing the second half.
constexpr std::array<float, kFftSize> whole_window() {
    std::array<float, kFftSize> w{};
    for (int i = 0; i < kFftSize; ++i) w[static_cast<size_t>(i)] = kHalfWindow512[i < kHalfWindow ? i : kFftSize - 1 - i];
    return w;
}
alignas(16) constexpr std::array<float, kFftSize> kWindow512 = whole_window();

#if OVU_FAST_PATHS
// The correctly rounded square root of a positive finite float, as the
// processor's is, in a form every compiler evaluates at compile time: Newton
// in double, then the float whose rounding interval holds x (the midpoints'
// squares are exact in double: 25 significant bits squared).
constexpr float sqrt_rounded(float x) {
    double y = x > 1.0f ? static_cast<double>(x) : 1.0;
    for (int i = 0; i < 64; ++i) y = 0.5 * (y + static_cast<double>(x) / y);
    float r = static_cast<float>(y);
    const auto step = [](float v, int32_t by) { return std::bit_cast<float>(std::bit_cast<int32_t>(v) + by); };
    const auto mid = [](float a, float b) { return (static_cast<double>(a) + static_cast<double>(b)) * 0.5; };
    while (mid(r, step(r, 1)) * mid(r, step(r, 1)) < static_cast<double>(x)) r = step(r, 1);
    while (mid(step(r, -1), r) * mid(step(r, -1), r) > static_cast<double>(x)) r = step(r, -1);
    return r;
}

// bf_window_norm's value, formed by the same float operations in the same
// order.
constexpr float window_energy() {
    float sum = 0.0f;
    for (int i = 0; i < kHalfWindow; ++i) sum += kHalfWindow512[i] * kHalfWindow512[i];
    return sum * 2.0f;
}
constexpr float kWindowNorm = sqrt_rounded(window_energy());
#if defined(__GNUC__) && !defined(__clang__)
static_assert(kWindowNorm == __builtin_sqrtf(window_energy()), "the square root as the processor rounds it");
#endif

// W(i) * gain for i = 0..511, each product rounded as the kernels round
// it, for the two gains the suppressor's analysis and synthesis take: the
// window's norm's reciprocal and the norm. With the norm bf_window_norm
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
    float* to[kMics];
    for (int m = 0; m < kMics; ++m) to[m] = next_hop(stft.mic_history[m], hops);
    kernels::deinterleave_hop(input, to);
}

void bf_analyze_mics(const StftState& stft, FftEngine& fft, FrameBuffer work, std::span<Complex, kBins> spare,
                     std::span<Complex[kMics], kBins> mic_spectrum) {
    Complex(*__restrict spectra)[kMics] = mic_spectrum.data();
#if OVU_FAST_PATHS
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
        kernels::window_mics_hop(kWindow512.data() + h * kFrameSamples, &stft.mic_history[0][hop * kFrameSamples],
                                 frames + h * kFrameSamples);
    }
    for (int m = kMics - 1; m >= 0; --m) fft_forward(fft, frames + m * kFftSize, out[m]);
    Complex last[kMics];
    for (int m = 0; m < kMics; ++m) last[m] = out[m][kBins - 1];
    kernels::scatter_bins(out, spectra);
    for (int m = 0; m < kMics; ++m) spectra[kBins - 1][m] = last[m];
#else
    // The history, the frame, the transform's spectrum and the spectra are
    // distinct rows.
    (void)spare;
    float* __restrict frame = work.data();
    const Complex* __restrict bins = fft.scratch;
    for (int m = 0; m < kMics; ++m) {
        kernels::window_scaled(kWindow512.data(), 1.0f, stft.mic_history[m], frame, kFftSize);
        fft_forward(fft, frame, fft.scratch);
        for (int k = 0; k < kBins; ++k) spectra[k][m] = bins[k];
    }
#endif
}

void bf_synthesize(FftEngine& fft, std::span<const Complex, kBins> spectrum, float gain, FrameBuffer work) {
    float* frame = work.data();
    fft_inverse(fft, spectrum.data(), frame);
    kernels::window_scaled(kWindow512.data(), gain, frame, frame, kFftSize);
}

void bf_overlap_add(const float* frame, float* accumulator, int16_t* output, float gain) {
    for (int i = 0; i < kFftSize; ++i) accumulator[i] += frame[i];
    for (int i = 0; i < kFrameSamples; ++i) output[i] = s16_of(accumulator[i] * gain);
    shift_history(accumulator);
    std::memset(accumulator + kFftSize - kFrameSamples, 0, kFrameSamples * sizeof(float));
}

void bf_synthesize_overlap_add(FftEngine& fft, std::span<const Complex, kBins> spectrum, float window_gain,
                               FrameBuffer work, float* accumulator, int16_t* output, float output_gain) {
#if OVU_FAST_PATHS
    fft_inverse(fft, spectrum.data(), work.data());
    // The window times the norm read from its table (the same products).
    const bool norm = window_gain == kWindowNorm;
    kernels::overlap_add(work.data(), norm ? kWindowTimesNorm.data() : kWindow512.data(), norm ? 1.0f : window_gain,
                         accumulator, output, output_gain);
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
    kernels::hop_to_floats(samples, next_hop(past, before));
#if OVU_FAST_PATHS
    // The window times the norm's reciprocal, read from its table for the
    // norm bf_window_norm gives (the same products), hop by hop of the ring.
    const bool own_norm = norm == kWindowNorm;
    for (int h = 0; h < 4; ++h) {
        const uint32_t hop = (hops + static_cast<uint32_t>(h)) % 4;
        kernels::window_scaled((own_norm ? kWindowOverNorm.data() : kWindow512.data()) + h * kFrameSamples,
                               own_norm ? 1.0f : 1.0f / norm, past + hop * kFrameSamples, frame + h * kFrameSamples,
                               kFrameSamples);
    }
#else
    for (int i = 0; i < kFftSize; ++i) frame[i] = (bf_window(i) / norm) * past[i];
#endif
    fft_forward(fft, frame, spectrum.data());
}

}  // namespace ovu
