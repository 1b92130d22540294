// The suppressor's late reverberation: the decay estimate on band powers
// that die away as rooms of known RT60 make them (and at once, as in free
// field), the tail it adds to the noise power, and through the entry
// points its setting, its getter and their refusals, off giving the output
// of none and on suppressing a synthetic room's tail.
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ns/ns_reverb.h"
#include "support/bf_fixture.h"
#include "support/capture_stdout.h"
#include "support/lcg.h"
#include "support/refusals.h"
#include "support/plane_wave.h"

namespace {

using ovu_test::BfRunner;
using ovu_test::capture_stdout;

double uniform(uint32_t& seed) { return static_cast<double>(ovu_test::lcg_step(seed) >> 8) / 16777216.0; }

// The stage fed powers directly: syllables of 0.16 s at 60 dB over a noise
// of power 1 in every bin, each ending in an exponential decay of the
// given RT60 (0: the power drops to the noise at once), the next starting
// 0.4 s after the last; each frame's power fluctuates by a random factor.
struct Decays {
    std::unique_ptr<ovu::NsState> ns = std::make_unique<ovu::NsState>();
    std::unique_ptr<ovu::NsScratch> frame = std::make_unique<ovu::NsScratch>();
    ovu::NsReverbState rv{};
    uint32_t rate;
    explicit Decays(uint32_t r) : rate(r) {
        for (float& v : ns->avg_noise_power) v = 1.0f;
        ns->noise_scale = 1.0f;
        rv.on = 1;
        ovu::ns_reverb_configure(rv, rate);
    }
    void run(double rt60, double seconds) {
        uint32_t seed = 3;
        const double hop = 128.0 / rate;
        for (double t = 0.0; t < seconds; t += hop) {
            const double phase = std::fmod(t, 0.4);
            double level = 1e6;
            if (phase > 0.16) level = rt60 > 0.0 ? 1e6 * std::pow(10.0, -6.0 * (phase - 0.16) / rt60) : 0.0;
            for (int k = 0; k < ovu::kBins; ++k) {
                frame->power[k] = static_cast<float>((level + 1.0) * (0.5 + uniform(seed)));
                ns->noise_power[k] = 1.0f;
            }
            ovu::ns_reverb_update(rv, ns.get(), frame.get());
        }
    }
};

// The estimate grows with the room's decay, and stays short (no tail)
// when the power drops at once, at every rate.
TEST(NsReverb, DecayEstimateFollowsTheRoomAndStaysOffInFreeField) {
    for (uint32_t rate : {8000u, 16000u, 48000u}) {
        float last = 0.0f;
        for (double rt60 : {0.3, 0.6, 1.0}) {
            Decays d(rate);
            d.run(rt60, 12.0);
            const float estimate = ovu::ns_reverb_rt60(d.rv);
            EXPECT_GT(estimate, last) << rate << " Hz, RT60 " << rt60;
            EXPECT_GT(estimate, 0.5 * rt60) << rate << " Hz";
            EXPECT_LT(estimate, 1.5 * rt60) << rate << " Hz";
            EXPECT_GT(d.rv.tail_scale, 0.0f);
            last = estimate;
        }
        Decays free(rate);
        free.run(0.0, 12.0);
        EXPECT_LT(ovu::ns_reverb_rt60(free.rv), 0.14f) << rate << " Hz";
        EXPECT_EQ(free.rv.tail_scale, 0.0f) << rate << " Hz";
    }
}

// Until the falls have outweighed the start's weight nothing is added;
// then each bin's noise power gains twice beta times the tail scale times
// the power 50 ms before, read between the bands' centres.
TEST(NsReverb, TailIsAddedToTheNoisePower) {
    Decays d(16000);
    d.run(0.6, 0.3);
    EXPECT_EQ(d.rv.tail_scale, 0.0f);
    d.run(0.6, 8.0);
    ASSERT_GT(d.rv.tail_scale, 0.0f);
    d.ns->noise_scale = 1.5f;
    for (float& v : d.ns->noise_power) v = 2.0f;
    for (float& v : d.frame->power) v = 5.0f;
    // The ring after this frame: the step 6 before it (48 ms) read back.
    int slot = (d.rv.newest + 1) % ovu::kReverbSlots - d.rv.late_steps;
    if (slot < 0) slot += ovu::kReverbSlots;
    std::vector<float> past(d.rv.past_power[slot], d.rv.past_power[slot] + ovu::kReverbBands);
    ovu::ns_reverb_update(d.rv, d.ns.get(), d.frame.get());
    const float scale = d.rv.tail_scale;
    for (int k : {0, 3, 8, 100, 255, 256}) {
        const int b = k / 8;
        const double f = (k % 8) / 8.0;
        const double p = b + 1 < ovu::kReverbBands ? past[b] + f * (past[b + 1] - past[b]) : past[b];
        EXPECT_NEAR(d.ns->noise_power[k], 2.0 + 2.0 * 1.5 * scale * p, 1e-5 * (2.0 + 3.0 * scale * p)) << "bin " << k;
    }
}

TEST(NsReverbEntryPoints, RefusalsAndTheGetter) {
    BfRunner bf;
    float rt60 = -1.0f;
    const auto before = bf.snapshot();
    ovu_test::expect_refusals({
        {"setting 2", [&] { return OvuBf_Setreverb(bf.data(), 2); }, BF_ERR_REVERB,
         "[ALGO_MSG_ERR] [BF] reverb setting is not allowed, only for 0 or 1!!\r\n"},
        {"NULL output", [&] { return OvuBf_Get_Reverberation(bf.data(), nullptr); }, BF_ERR_NULL_REVERB,
         "[ALGO_MSG_ERR] [BF] The decay time output pointer is NULL!!\r\n"},
        {"NULL handle", [&] { return OvuBf_Setreverb(nullptr, 1); }, BF_ERR_INVALID_HANDLE, nullptr},
        {"NULL handle, getter", [&] { return OvuBf_Get_Reverberation(nullptr, &rt60); }, BF_ERR_INVALID_HANDLE, nullptr},
    });
    EXPECT_EQ(bf.snapshot(), before);
    // Off, and on before any decay: no estimate, no line, nothing written.
    std::string line = capture_stdout([&] { EXPECT_EQ(OvuBf_Get_Reverberation(bf.data(), &rt60), BF_NO_REVERB_ESTIMATE); });
    EXPECT_EQ(line, "");
    ASSERT_EQ(OvuBf_Setreverb(bf.data(), 1), BF_OK);
    EXPECT_EQ(OvuBf_Get_Reverberation(bf.data(), &rt60), BF_NO_REVERB_ESTIMATE);
    EXPECT_EQ(rt60, -1.0f);
}

// A talker in a synthetic room (RT60 0.6 s: a decaying random tail per
// microphone after the direct sound) and in free field: on, the room's
// output comes closer to the direct sound and the free field's stays as it
// was; off gives the output of a handle never switched on, to the sample;
// the estimate is reported once the room has shown itself.
std::vector<int16_t> scene(double rt60, uint32_t seed, std::vector<double>* direct) {
    const uint32_t rate = 16000;
    const size_t n = 8 * rate, tail = static_cast<size_t>(0.6 * rate), early = static_cast<size_t>(0.05 * rate);
    std::vector<double> s(n);
    double low = 0.0;
    for (size_t t = 0; t < n; ++t) {
        const double sec = static_cast<double>(t) / rate;
        low = 0.7 * low + 0.3 * (uniform(seed) - 0.5);
        s[t] = 20000.0 * low * std::pow(std::sin(M_PI * std::fmod(sec, 0.25) / 0.25), 2.0) * (std::fmod(sec, 1.0) < 0.75);
    }
    std::vector<int16_t> x(4 * n);
    std::vector<double> h(tail);
    for (int m = 0; m < 4; ++m) {
        for (size_t j = 0; j < tail; ++j) {
            h[j] = j == 0 ? 1.0 : rt60 > 0.0 && j >= early ? 0.3 * (uniform(seed) - 0.5) * std::exp(-6.9 * j / (rt60 * rate)) : 0.0;
        }
        const std::vector<double> y = ovu_test::convolve(s, h);
        for (size_t t = 0; t < n; ++t) {
            x[4 * t + static_cast<size_t>(m)] =
                static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, y[t] + 30.0 * (uniform(seed) - 0.5)))));
        }
    }
    *direct = s;
    return x;
}

double output_sdr(BfRunner& bf, const std::vector<int16_t>& x, const std::vector<double>& direct) {
    std::vector<double> out;
    for (size_t f = 0; f < x.size() / 512; ++f) {
        EXPECT_EQ(bf.run(&x[f * 512]), BF_OK);
        for (int16_t v : bf.output) out.push_back(v);
    }
    const size_t from = 3 * 16000, lag = OVU_OUTPUT_LATENCY;
    double dot = 0.0, ref = 0.0, est = 0.0;
    for (size_t t = from; t + lag < out.size(); ++t) {
        dot += out[t + lag] * direct[t];
        ref += direct[t] * direct[t];
        est += out[t + lag] * out[t + lag];
    }
    const double target = dot * dot / ref;
    return 10.0 * std::log10(target / (est - target));
}

TEST(NsReverbEntryPoints, SuppressesARoomsTailAndLeavesFreeField) {
    std::vector<double> direct;
    const auto room = scene(0.6, 5, &direct);
    BfRunner on, off, never;
    ASSERT_EQ(OvuBf_Setreverb(on.data(), 1), BF_OK);
    ASSERT_EQ(OvuBf_Setreverb(off.data(), 1), BF_OK);
    ASSERT_EQ(OvuBf_Setreverb(off.data(), 0), BF_OK);
    const double with = output_sdr(on, room, direct), without = output_sdr(never, room, direct);
    EXPECT_GT(with - without, 0.3) << without << " dB without, " << with << " dB with";
    EXPECT_EQ(output_sdr(off, room, direct), without);
    float rt60 = 0.0f;
    ASSERT_EQ(OvuBf_Get_Reverberation(on.data(), &rt60), BF_OK);
    EXPECT_GT(rt60, 0.15f);
    EXPECT_LT(rt60, 0.6f);

    const auto free = scene(0.0, 5, &direct);
    BfRunner free_on, free_never;
    ASSERT_EQ(OvuBf_Setreverb(free_on.data(), 1), BF_OK);
    EXPECT_NEAR(output_sdr(free_on, free, direct), output_sdr(free_never, free, direct), 0.05);
}

}  // namespace
