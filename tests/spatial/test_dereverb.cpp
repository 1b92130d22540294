// Dereverberation: its memory and its refusals through the entry points,
// detaching gives the output of none, a synthetic room's late
// reverberation taken out at every rate, and the safeguards (the output
// never above the input, P finite, Hermitian and bounded through
// full-scale noise, silence and bursts).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spatial/dereverb.h"
#include "support/bf_fixture.h"
#include "support/capture_stdout.h"
#include "support/lcg.h"
#include "support/refusals.h"
#include "support/plane_wave.h"
#include "support/si_sdr.h"

namespace {

using ovu_test::BfRunner;
using ovu_test::capture_stdout;

constexpr int kFrame = 128;
constexpr int kMics = 4;
constexpr int kLatency = OVU_OUTPUT_LATENCY;

double uniform(uint32_t& seed) { return static_cast<double>(ovu_test::lcg_step(seed) >> 8) / 16777216.0; }

// A handle (suppressor off, so that the beam's output is what is measured)
// with the stage attached at `taps` (0: none).
struct DereverbRunner : BfRunner {
    std::vector<double> memory;
    DereverbRunner(uint32_t rate, uint32_t taps)
        : BfRunner(BfConfigParam{20, -60, 0, 1, 1.0f, 0}, ovu_test::init_param(rate)) {
        if (taps == 0) return;
        const uint32_t bytes = OvuBf_GetDereverbBufferSize(rate, taps);
        memory.assign(bytes / sizeof(double) + 1, 0.0);
        EXPECT_EQ(OvuBf_Setdereverb(data(), taps, memory.data(), bytes), BF_OK);
    }
    // Runs interleaved four-channel samples; returns the output brought
    // back by the latency.
    std::vector<double> process(const std::vector<int16_t>& input) {
        std::vector<double> out;
        for (size_t f = 0; f + 1 <= input.size() / (kFrame * kMics); ++f) {
            std::fill(output.begin(), output.end(), 0);
            EXPECT_EQ(run(&input[f * kFrame * kMics]), BF_OK);
            for (int16_t v : output) out.push_back(v);
        }
        out.erase(out.begin(), out.begin() + std::min<size_t>(kLatency, out.size()));
        return out;
    }
};

// A speech-like source: noise through two low-passes at 800 Hz, in
// syllables of 0.2 s, with a pause every 1.5 s.
std::vector<double> speechlike(uint32_t rate, double seconds, uint32_t seed) {
    const auto n = static_cast<size_t>(seconds * rate);
    const double a = std::exp(-2.0 * M_PI * 800.0 / rate);
    std::vector<double> x(n);
    double low = 0.0, lower = 0.0;
    for (size_t t = 0; t < n; ++t) {
        const double s = static_cast<double>(t) / rate;
        const double syllable = std::pow(std::sin(M_PI * std::fmod(s, 0.2) / 0.2), 2.0);
        low = a * low + (1.0 - a) * (uniform(seed) - 0.5);
        lower = a * lower + (1.0 - a) * low;
        x[t] = 3e5 * lower * syllable * (std::fmod(s, 1.5) < 1.2 ? 1.0 : 0.0);
    }
    return x;
}

// A room for each microphone: the direct sound (the same at all four, a
// talker at broadside), early reflections within 50 ms and an exponential
// tail of RT60 `rt60` after them, independent per microphone. The
// reference is microphone 0's direct sound and early reflections.
struct Room {
    std::vector<int16_t> input;  // interleaved
    std::vector<double> reference;
};
Room reverberate(const std::vector<double>& source, uint32_t rate, double rt60, uint32_t seed) {
    const auto early = static_cast<size_t>(0.05 * rate), length = static_cast<size_t>(rt60 * rate);
    const double decay = 6.9 / (rt60 * rate);  // 60 dB of power over rt60
    std::vector<double> h[kMics];
    for (auto& hm : h) {
        hm.assign(length, 0.0);
        hm[0] = 1.0;
        for (int r = 0; r < 6; ++r) hm[1 + static_cast<size_t>(uniform(seed) * (early - 1))] += 0.5 * (uniform(seed) - 0.5);
        for (size_t j = early; j < length; ++j) hm[j] = 0.35 * (uniform(seed) - 0.5) * std::exp(-decay * j);
    }
    Room room;
    room.input.assign(source.size() * kMics, 0);
    room.reference = ovu_test::convolve(source, std::vector<double>(h[0].begin(), h[0].begin() + static_cast<long>(early)));
    for (int m = 0; m < kMics; ++m) {
        const std::vector<double> y = ovu_test::convolve(source, h[m]);
        for (size_t t = 0; t < source.size(); ++t) {
            room.input[t * kMics + static_cast<size_t>(m)] =
                static_cast<int16_t>(std::lround(std::clamp(y[t] + 4.0 * (uniform(seed) - 0.5), -32768.0, 32767.0)));
        }
    }
    return room;
}

// SI-SDR of the output against the reference, from 1.5 s on (after the
// stage has adapted), both trimmed to the output's length.
double late_si_sdr(const std::vector<double>& out, const std::vector<double>& reference, uint32_t rate) {
    const auto from = static_cast<size_t>(1.5 * rate);
    const size_t n = std::min(out.size(), reference.size());
    return ovu_test::si_sdr_db(std::vector<double>(out.begin() + from, out.begin() + n),
                               std::vector<double>(reference.begin() + from, reference.begin() + n));
}

TEST(DereverbBuffer, SizeByRateAndTapsAndTheWorkingBufferUnchanged) {
    EXPECT_EQ(OvuBf_GetBufferSize(), 962304u);
    for (uint32_t rate : {8000u, 16000u, 32000u, 48000u}) {
        uint32_t last = 0;
        for (uint32_t taps = OVU_DEREVERB_TAPS_MIN; taps <= OVU_DEREVERB_TAPS_MAX; ++taps) {
            const uint32_t bytes = OvuBf_GetDereverbBufferSize(rate, taps);
            EXPECT_EQ(bytes, ovu::dereverb_buffer_bytes(rate, static_cast<int>(taps)));
            EXPECT_GT(bytes, last) << rate << " Hz, " << taps << " taps";
            last = bytes;
        }
        EXPECT_LT(last, 2000000u) << rate;
    }
    const struct {
        uint32_t rate, taps;
        const char* line;
    } refused[] = {
        {44100, 4, "[ALGO_MSG_ERR] [BF]Error setting sample rate.\t\n"},
        {16000, 1, "[ALGO_MSG_ERR] [BF] dereverb taps setting is not allowed, it should be 0 (off) or 2 to 8!!\r\n"},
        {16000, 9, "[ALGO_MSG_ERR] [BF] dereverb taps setting is not allowed, it should be 0 (off) or 2 to 8!!\r\n"},
        {16000, 0, "[ALGO_MSG_ERR] [BF] dereverb taps setting is not allowed, it should be 0 (off) or 2 to 8!!\r\n"},
    };
    for (const auto& c : refused) {
        uint32_t bytes = 1;
        const std::string line = capture_stdout([&] { bytes = OvuBf_GetDereverbBufferSize(c.rate, c.taps); });
        EXPECT_EQ(bytes, 0u) << c.rate << " " << c.taps;
        EXPECT_EQ(line, c.line);
    }
}

TEST(DereverbBuffer, RefusalsHaveTheirCodesAndOneLineAndChangeNothing) {
    DereverbRunner bf(16000, 4);
    const uint32_t bytes = OvuBf_GetDereverbBufferSize(16000, 4);
    std::vector<double> other(bytes / sizeof(double) + 2, 0.0);
    auto* misaligned = reinterpret_cast<unsigned char*>(other.data()) + 4;
    std::vector<int16_t> input(kFrame * kMics, 100);
    ASSERT_EQ(bf.run(input.data()), BF_OK);
    const auto before = bf.snapshot();
    const auto block = bf.memory;
    ovu_test::expect_refusals({
        {"taps 1", [&] { return OvuBf_Setdereverb(bf.data(), 1, other.data(), bytes); }, BF_ERR_DEREVERB_TAPS,
         "[ALGO_MSG_ERR] [BF] dereverb taps setting is not allowed, it should be 0 (off) or 2 to 8!!\r\n"},
        {"taps 9", [&] { return OvuBf_Setdereverb(bf.data(), 9, other.data(), 1u << 30); }, BF_ERR_DEREVERB_TAPS, nullptr},
        {"NULL buffer", [&] { return OvuBf_Setdereverb(bf.data(), 4, nullptr, bytes); }, BF_ERR_NULL_DEREVERB_BUFFER,
         "[ALGO_MSG_ERR] [BF] The dereverberation buffer is NULL!!\r\n"},
        {"misaligned buffer", [&] { return OvuBf_Setdereverb(bf.data(), 4, misaligned, bytes); },
         BF_ERR_DEREVERB_MISALIGNED, "[ALGO_MSG_ERR] [BF] The dereverberation buffer is not aligned to 8 bytes!!\r\n"},
        {"buffer too small", [&] { return OvuBf_Setdereverb(bf.data(), 4, other.data(), bytes - 1); },
         BF_ERR_DEREVERB_BUFFER_SIZE, nullptr},
        {"too small for more taps", [&] { return OvuBf_Setdereverb(bf.data(), 5, other.data(), bytes); },
         BF_ERR_DEREVERB_BUFFER_SIZE, nullptr},
        {"NULL handle", [&] { return OvuBf_Setdereverb(nullptr, 4, other.data(), bytes); }, BF_ERR_INVALID_HANDLE,
         nullptr},
    });
    EXPECT_EQ(bf.snapshot(), before);
    EXPECT_EQ(bf.memory, block);
}

// Attached and detached again (taps 0, buffer not read), a handle gives
// the output of one that never had the stage, to the sample; attached, it
// changes the output.
TEST(Dereverb, DetachedGivesTheOutputOfNone) {
    const Room room = reverberate(speechlike(16000, 1.5, 3), 16000, 0.5, 7);
    DereverbRunner with(16000, 4), without(16000, 0), detached(16000, 4);
    ASSERT_EQ(OvuBf_Setdereverb(detached.data(), 0, nullptr, 0), BF_OK);
    const auto a = with.process(room.input), b = without.process(room.input), c = detached.process(room.input);
    EXPECT_EQ(c, b);
    EXPECT_NE(a, b);
}

// A room of RT60 0.6 s: the stage lifts the output's SI-SDR against the
// direct sound and first 50 ms at every rate and tap count (measured: 2.3
// dB at 8 kHz; 1.7, 2.8 and 3.4 dB at 16 kHz with 2, 4 and 8 taps; 1.4 at
// 32 and 0.7 at 48 kHz, whose shorter windows in time the prediction fits
// less well).
struct RateTaps {
    uint32_t rate, taps;
    double gain_db;  // at least this much SI-SDR over the beam without the stage
};
class DereverbInARoom : public ::testing::TestWithParam<RateTaps> {};

TEST_P(DereverbInARoom, TakesTheLateReverberationOut) {
    const RateTaps p = GetParam();
    const Room room = reverberate(speechlike(p.rate, 4.0, 11), p.rate, 0.6, 5);
    DereverbRunner with(p.rate, p.taps), without(p.rate, 0);
    const double plain = late_si_sdr(without.process(room.input), room.reference, p.rate);
    const double dereverberated = late_si_sdr(with.process(room.input), room.reference, p.rate);
    EXPECT_GT(dereverberated - plain, p.gain_db) << plain << " dB without, " << dereverberated << " dB with";
}

INSTANTIATE_TEST_SUITE_P(RatesAndTaps, DereverbInARoom,
                         ::testing::Values(RateTaps{8000, 4, 1.5}, RateTaps{16000, 2, 1.0}, RateTaps{16000, 4, 2.0},
                                           RateTaps{16000, 8, 2.5}, RateTaps{32000, 4, 0.8},
                                           RateTaps{48000, 4, 0.4}));

// The stage alone on spectra that try it: full-scale white noise, silence,
// bursts 90 dB apart and a bin that is the same on every frame. Every
// bin's output power stays at most its input's, everything stays finite,
// and P stays Hermitian (a real, positive diagonal) within its bound.
TEST(Dereverb, SafeguardsHoldOnHardInput) {
    for (uint32_t rate : {16000u, 48000u}) {
        const int taps = 4;
        std::vector<double> memory(ovu::dereverb_buffer_bytes(rate, taps) / sizeof(double) + 1);
        ovu::DereverbState& dr = *ovu::dereverb_init(memory.data(), rate, taps);
        uint32_t seed = 9;
        alignas(16) ovu::Complex spectrum[ovu::kBins][kMics];
        for (int f = 0; f < 3000; ++f) {
            const int phase = (f / 200) % 4;
            const double level = phase == 0 ? 3e6 : phase == 1 ? 0.0 : phase == 2 ? 3e6 * std::pow(10.0, -4.5 * (f % 2)) : 1e3;
            ovu::Complex before[ovu::kBins][kMics];
            for (int k = 0; k < ovu::kBins; ++k) {
                for (int m = 0; m < kMics; ++m) {
                    spectrum[k][m] = {static_cast<float>(level * (uniform(seed) - 0.5)),
                                      static_cast<float>(level * (uniform(seed) - 0.5))};
                    if (k == 7) spectrum[k][m] = {static_cast<float>(level), 0.0f};
                    before[k][m] = spectrum[k][m];
                }
            }
            ovu::dereverb_process(dr, spectrum);
            for (int k = 0; k < ovu::kBins; ++k) {
                double in = 0.0, out = 0.0;
                for (int m = 0; m < kMics; ++m) {
                    ASSERT_TRUE(std::isfinite(spectrum[k][m].re) && std::isfinite(spectrum[k][m].im));
                    in += static_cast<double>(before[k][m].re) * before[k][m].re + static_cast<double>(before[k][m].im) * before[k][m].im;
                    out += static_cast<double>(spectrum[k][m].re) * spectrum[k][m].re +
                           static_cast<double>(spectrum[k][m].im) * spectrum[k][m].im;
                }
                ASSERT_LE(out, in * (1.0 + 1e-5)) << rate << " Hz, frame " << f << ", bin " << k;
            }
        }
        // P's diagonal: real, positive, finite; its trace within the bound.
        const ovu::DereverbLayout& l = dr.layout;
        const auto* p = reinterpret_cast<const float*>(reinterpret_cast<const unsigned char*>(&dr) + l.inverse_at);
        for (int g = 0; g < l.groups; ++g) {
            for (int lane = 0; lane < 4 && 4 * g + lane < l.bins; ++lane) {
                double trace = 0.0;
                for (int i = 0; i < l.vars; ++i) {
                    const int at = i * l.vars - i * (i - 1) / 2;
                    const float* d = p + (static_cast<size_t>(g) * l.packed + at) * 8;
                    ASSERT_TRUE(d[lane] > 0.0f && std::isfinite(d[lane])) << "bin " << 4 * g + lane;
                    EXPECT_EQ(d[4 + lane], 0.0f);
                    trace += d[lane];
                }
                EXPECT_LE(trace, dr.trace_bound * 1.0001) << "bin " << 4 * g + lane;
            }
        }
    }
}

// The four-bin step against the one-bin reference, on the spectra of the
// hard input above and of a room, at 16 and 48 kHz: the same records and
// outputs to the bit.
TEST(Dereverb, FourBinsEqualOneBinToTheBit) {
    for (uint32_t rate : {16000u, 48000u}) {
        const int taps = 3;
        const uint32_t bytes = ovu::dereverb_buffer_bytes(rate, taps);
        std::vector<double> a(bytes / sizeof(double) + 1), b(bytes / sizeof(double) + 1);
        ovu::DereverbState& four = *ovu::dereverb_init(a.data(), rate, taps);
        ovu::DereverbState& one = *ovu::dereverb_init(b.data(), rate, taps);
        uint32_t seed = 21;
        alignas(16) ovu::Complex x[ovu::kBins][kMics], y[ovu::kBins][kMics];
        double low = 0.0;
        for (int f = 0; f < 600; ++f) {
            const double level = f % 150 < 20 ? 0.0 : f % 150 < 40 ? 3e6 : 3e3 * (1.0 + std::sin(0.1 * f));
            for (int k = 0; k < ovu::kBins; ++k) {
                for (int m = 0; m < kMics; ++m) {
                    low = 0.9 * low + 0.1 * (uniform(seed) - 0.5);
                    x[k][m] = {static_cast<float>(level * (uniform(seed) - 0.5 + low)), static_cast<float>(level * (uniform(seed) - 0.5))};
                    y[k][m] = x[k][m];
                }
            }
            ovu::dereverb_process(four, x);
            ovu::dereverb_process_plain(one, y);
            ASSERT_EQ(std::memcmp(x, y, sizeof x), 0) << rate << " Hz, frame " << f;
        }
        EXPECT_EQ(std::memcmp(a.data(), b.data(), bytes), 0) << rate << " Hz";
    }
}

}  // namespace
