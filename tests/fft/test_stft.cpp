// Analysis and synthesis: the window, the histories, overlap-add with
// clipping, and the suppressor's analysis.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernels/lanes.h"
#include "fft/fft_engine.h"
#include "fft/stft.h"
#include "support/bf_fixture.h"

namespace ovu {
namespace {

using ovu_test::BfBuffer;

TEST(Stft, WindowTableIsTheHammingFormula) {
    for (int i = 0; i < kHalfWindow; ++i) {
        const float want = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * M_PI * i / 511.0));
        // The table is generated; a platform's cosine may differ in the last bit.
        ASSERT_NEAR(kHalfWindow512[i], want, 1e-7f) << i;
    }
    EXPECT_EQ(kHalfWindow512[0], 0.08f);
    EXPECT_NEAR(kHalfWindow512[128], 0.5414f, 1e-4);
    EXPECT_NEAR(kHalfWindow512[255], 0.9999913f, 1e-7);
    // The whole window is symmetric.
    for (int i = 0; i < kFftSize; ++i) ASSERT_EQ(bf_window(i), bf_window(kFftSize - 1 - i));
    EXPECT_FLOAT_EQ(bf_window_norm(), 14.250537f);
}

TEST(Stft, OverlapSumOfTheSquaredWindowIsAbout1point58655) {
    for (int i = 0; i < kFrameSamples; ++i) {
        double sum = 0;
        for (int w = 0; w < 4; ++w) sum += std::pow(bf_window(i + w * kFrameSamples), 2);
        ASSERT_NEAR(sum, 1.58655, 1e-4) << i;
    }
}

TEST(Stft, PushInputDeinterleavesIntoTheNewestEntries) {
    BfBuffer b;
    ASSERT_NE(b.init(), nullptr);
    std::vector<int16_t> input(kMics * kFrameSamples);
    for (int t = 0; t < kFrameSamples; ++t)
        for (int m = 0; m < kMics; ++m) input[kMics * t + m] = static_cast<int16_t>(1000 * m + t);
    StftState& stft = b.state().stft;
    bf_push_input(stft, input.data());
    bf_push_input(stft, input.data());
    ASSERT_EQ(stft.mic_hops, 2u);
    for (int m = 0; m < kMics; ++m) {
        const auto at = [&](int i) { return stft.mic_history[m][bf_history_index(stft.mic_hops, i)]; };
        for (int t = 0; t < kFrameSamples; ++t) {
            ASSERT_EQ(at(384 + t), 1000.0f * m + t);
            ASSERT_EQ(at(256 + t), 1000.0f * m + t);  // moved on by one hop
            ASSERT_EQ(at(t), 0.0f);
        }
    }
}

TEST(Stft, AnalysisReadsTheHistoryOldestFirstAfterAnyNumberOfPushes) {
    // Six pushes of distinct hops pass every position of the histories'
    // layout; after each, the spectra must be those of the last four hops
    // laid out oldest first, to the bit.
    BfBuffer pushed, laid_out;
    ASSERT_NE(pushed.init(), nullptr);
    ASSERT_NE(laid_out.init(), nullptr);
    std::vector<std::vector<int16_t>> hops;
    for (int h = 0; h < 6; ++h) {
        std::vector<int16_t> input(kMics * kFrameSamples);
        for (int i = 0; i < kMics * kFrameSamples; ++i) input[i] = static_cast<int16_t>((i * 7919 + h * 104729) % 20001 - 10000);
        hops.push_back(input);
        BfState& s = pushed.state();
        bf_push_input(s.stft, input.data());
        bf_analyze_mics(s.stft, s.fft, s.scratch.work_frame, s.scratch.beam_spectrum, s.scratch.mic_spectrum);

        BfState& r = laid_out.state();
        r.stft.mic_hops = 0;  // oldest sample at entry 0 in every layout
        for (int m = 0; m < kMics; ++m)
            for (int i = 0; i < kFftSize; ++i) {
                const int hop = h - 3 + i / kFrameSamples;
                r.stft.mic_history[m][i] = hop < 0 ? 0.0f : hops[hop][kMics * (i % kFrameSamples) + m];
            }
        bf_analyze_mics(r.stft, r.fft, r.scratch.work_frame, r.scratch.beam_spectrum, r.scratch.mic_spectrum);
        for (int k = 0; k < kBins; ++k)
            for (int m = 0; m < kMics; ++m) {
                ASSERT_EQ(s.scratch.mic_spectrum[k][m].re, r.scratch.mic_spectrum[k][m].re) << h << " " << k << " " << m;
                ASSERT_EQ(s.scratch.mic_spectrum[k][m].im, r.scratch.mic_spectrum[k][m].im) << h << " " << k << " " << m;
            }
    }
}

TEST(Stft, EachMicrophonesBinsAreTheTransformOfItsWindowedHistory) {
    // Distinct histories, the ring three pushes on: every bin of every
    // microphone must be the transform of that microphone's windowed frame,
    // to the bit, bin 256 and the bins whose rows the spectra's last part
    // holds included, whatever the rows the analysis uses in transit held.
    BfBuffer b;
    ASSERT_NE(b.init(), nullptr);
    BfState& s = b.state();
    s.stft.mic_hops = 3;
    for (int m = 0; m < kMics; ++m)
        for (int i = 0; i < kFftSize; ++i)
            s.stft.mic_history[m][i] = static_cast<float>((i * 7919 + m * 104729) % 20001 - 10000) / (m + 1);
    for (auto& row : s.scratch.mic_spectrum)
        for (Complex& c : row) c = {std::numeric_limits<float>::quiet_NaN(), 1e30f};
    for (Complex& c : s.scratch.beam_spectrum) c = {-1e30f, std::numeric_limits<float>::quiet_NaN()};
    bf_analyze_mics(s.stft, s.fft, s.scratch.work_frame, s.scratch.beam_spectrum, s.scratch.mic_spectrum);

    BfBuffer r;
    ASSERT_NE(r.init(), nullptr);
    std::vector<float> frame(kFftSize + 2);
    std::vector<Complex> bins(kBins);
    for (int m = 0; m < kMics; ++m) {
        for (int i = 0; i < kFftSize; ++i)
            frame[i] = s.stft.mic_history[m][bf_history_index(s.stft.mic_hops, i)] * bf_window(i);
        fft_forward(r.state().fft, frame.data(), bins.data());
        for (int k = 0; k < kBins; ++k) {
            ASSERT_EQ(s.scratch.mic_spectrum[k][m].re, bins[k].re) << k << " " << m;
            ASSERT_EQ(s.scratch.mic_spectrum[k][m].im, bins[k].im) << k << " " << m;
        }
    }
}

TEST(Stft, OverlapAddClipsTruncatesAndGivesEveryFloatASample) {
    struct Case {
        float value;
        int16_t sample;
    };
    const Case cases[] = {
        {32767.5f, 32767},  {1e9f, 32767},   {-32768.5f, -32768}, {-1e9f, -32768},
        {-2.9f, -2},        {2.9f, 2},       {0.0f, 0},           {32767.0f, 32767},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32768},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) {
        std::vector<float> frame(kFftSize, 0.0f), acc(kFftSize, 0.0f);
        frame[0] = c.value;
        int16_t out[kFrameSamples];
        bf_overlap_add(frame.data(), acc.data(), out, 1.0f);
        EXPECT_EQ(out[0], c.sample) << c.value;
    }
}

TEST(Stft, OverlapAddAccumulatesFourHops) {
    const std::vector<float> ones(kFftSize, 1.0f);
    std::vector<float> acc(kFftSize, 0.0f);
    int16_t out[kFrameSamples];
    for (int call = 1; call <= 4; ++call) {
        bf_overlap_add(ones.data(), acc.data(), out, 1.0f);
        for (int i = 0; i < kFrameSamples; ++i) ASSERT_EQ(out[i], call) << i;
    }
    // Gain applies to the written samples only, not to the accumulator.
    bf_overlap_add(ones.data(), acc.data(), out, 0.5f);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(acc[kFftSize - 1], 0.0f);
}

TEST(Stft, SynthesisWithOverlapAddIsSynthesisThenOverlapAdd) {
    // Five hops through both routes, with the beam's unit window gain, the
    // suppressor's (the window's norm, whose windowed table the fused pass
    // reads) and another; the samples and the accumulators' kept entries
    // must agree to the bit.
    BfBuffer b;
    ASSERT_NE(b.init(), nullptr);
    BfState& s = b.state();
    for (const float window_gain : {1.0f, bf_window_norm(), 0.75f * bf_window_norm()}) {
        std::vector<float> acc_fused(kFftSize, 0.0f), acc_split(kFftSize, 0.0f);
        for (int hop = 0; hop < 5; ++hop) {
            std::vector<Complex> spectrum(kBins);
            for (int k = 0; k < kBins; ++k)
                spectrum[k] = {static_cast<float>((k * 31 + hop * 17) % 97) * 40.0f - 1900.0f,
                               k == 0 || k == kBins - 1 ? 0.0f : static_cast<float>((k * 13 + hop) % 89) * 35.0f - 1500.0f};
            const std::span<const Complex, kBins> bins(spectrum.data(), kBins);
            int16_t fused[kFrameSamples], split[kFrameSamples];
            bf_synthesize(s.fft, bins, window_gain, s.scratch.work_frame);
            bf_overlap_add(s.scratch.work_frame, acc_split.data(), split, 0.7f);
            bf_synthesize_overlap_add(s.fft, bins, window_gain, s.scratch.work_frame, acc_fused.data(), fused, 0.7f);
            for (int i = 0; i < kFrameSamples; ++i) ASSERT_EQ(fused[i], split[i]) << window_gain << " " << hop << " " << i;
            for (int i = 0; i < kFftSize - kFrameSamples; ++i)
                ASSERT_EQ(acc_fused[i], acc_split[i]) << window_gain << " " << hop << " " << i;
        }
    }
}

TEST(Stft, SynthesisOfAnalysisGivesTheSquaredWindow) {
    BfBuffer b;
    ASSERT_NE(b.init(), nullptr);
    BfState& s = b.state();
    std::vector<float> x(kFftSize);
    for (int i = 0; i < kFftSize; ++i) x[i] = static_cast<float>((i * 37) % 200 - 100);
    for (int i = 0; i < kFftSize; ++i) s.scratch.work_frame[i] = x[i];
    FFT_Exec(&s.fft, kFftSize, kFftForward, s.scratch.work_frame);
    std::vector<Complex> spectrum(kBins);
    std::memcpy(spectrum.data(), s.scratch.work_frame, sizeof(Complex) * kBins);
    // Unwindowed analysis, windowed synthesis: x(i) * W(i); the gains multiply in.
    bf_synthesize(s.fft, std::span<const Complex, kBins>(spectrum.data(), kBins), 2.0f * 0.5f, s.scratch.work_frame);
    for (int i = 0; i < kFftSize; ++i) ASSERT_NEAR(s.scratch.work_frame[i], x[i] * bf_window(i), 1e-3) << i;

    // Windowed analysis of the histories, then synthesis: x(i) * W(i)^2.
    for (int m = 0; m < kMics; ++m) std::copy(x.begin(), x.end(), s.stft.mic_history[m]);
    bf_analyze_mics(s.stft, s.fft, s.scratch.work_frame, s.scratch.beam_spectrum, s.scratch.mic_spectrum);
    for (int k = 0; k < kBins; ++k) spectrum[k] = s.scratch.mic_spectrum[k][2];
    bf_synthesize(s.fft, std::span<const Complex, kBins>(spectrum.data(), kBins), 1.0f, s.scratch.work_frame);
    for (int i = 0; i < kFftSize; ++i) {
        ASSERT_NEAR(s.scratch.work_frame[i], x[i] * bf_window(i) * bf_window(i), 1e-3) << i;
    }
}

TEST(Stft, SuppressorSpectrumIsTheTransformOfItsScaledWindowedHistory) {
    // The window's norm (whose scaled window the fast analysis reads from a
    // table) and another norm, the ring two pushes on: the spectrum must be
    // the transform of the history windowed and scaled as that build scales
    // it, to the bit.
#if OVU_FAST_PATHS
    const auto scaled = [](int i, float norm) { return bf_window(i) * (1.0f / norm); };
#else
    const auto scaled = [](int i, float norm) { return bf_window(i) / norm; };
#endif
    for (const float norm : {bf_window_norm(), 3.0f}) {
        BfBuffer b;
        ASSERT_NE(b.init(), nullptr);
        BfState& s = b.state();
        s.stft.ns_history_hops = 1;
        for (int i = 0; i < kFftSize; ++i) s.ns.ns_history[i] = static_cast<float>((i * 7919) % 20001 - 10000);
        std::vector<int16_t> samples(kFrameSamples);
        for (int t = 0; t < kFrameSamples; ++t) samples[t] = static_cast<int16_t>((t * 104729) % 60001 - 30000);
        bf_analyze_history(s.fft, s.ns.ns_history, s.stft.ns_history_hops, samples.data(), norm, s.scratch.work_frame,
                           s.ns.ns_input_spectrum);

        BfBuffer r;
        ASSERT_NE(r.init(), nullptr);
        std::vector<float> frame(kFftSize + 2);
        std::vector<Complex> bins(kBins);
        for (int i = 0; i < kFftSize; ++i)
            frame[i] = scaled(i, norm) * s.ns.ns_history[bf_history_index(s.stft.ns_history_hops, i)];
        fft_forward(r.state().fft, frame.data(), bins.data());
        for (int k = 0; k < kBins; ++k) {
            ASSERT_EQ(s.ns.ns_input_spectrum[k].re, bins[k].re) << norm << " " << k;
            ASSERT_EQ(s.ns.ns_input_spectrum[k].im, bins[k].im) << norm << " " << k;
        }
    }
}

TEST(Stft, SuppressorAnalysisOfAConstantHistory) {
    BfBuffer b;
    ASSERT_NE(b.init(), nullptr);
    BfState& s = b.state();
    const std::vector<int16_t> ones(kFrameSamples, 1);
    for (int hop = 0; hop < 4; ++hop) bf_analyze_history(s.fft, s.ns.ns_history, s.stft.ns_history_hops, ones.data(), s.ns.window_norm, s.scratch.work_frame, s.ns.ns_input_spectrum);
    for (int i = 0; i < kFftSize; ++i) ASSERT_EQ(s.ns.ns_history[i], 1.0f);
    double want = 0;
    for (int i = 0; i < kFftSize; ++i) want += bf_window(i) / 14.250537;
    EXPECT_NEAR(s.ns.ns_input_spectrum[0].re, want, 1e-4);
    EXPECT_EQ(s.ns.ns_input_spectrum[0].im, 0.0f);
}

}  // namespace
}  // namespace ovu
