// Frames through a handle configured as the first bytes choose, long
// enough for the adaptation and the suppressor's later stages (its noise
// estimate settles after about 135 frames). After the header the bytes are
// records; each starts with a byte that chooses:
//   0      one frame of the next 1024 bytes as samples;
//   1      the previous frame again, shifted right by 0..15 bits;
//   2..5   a run of 1..64 synthesised frames: independent noise on each
//          microphone plus a tone arriving with a delay between
//          neighbouring microphones, all as the next five bytes choose;
//   6      a new configuration (always a valid one);
//   7      a new array geometry.
// Checks: every call is accepted, nothing is written past the working
// buffer, and the weights and covariance stay finite.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bf/bf_state.h"
#include "fuzz_input.h"
#include "ovu.h"
#include "support/quiet.h"

namespace {

constexpr size_t kBufferBytes = 962304;
constexpr size_t kGuardBytes = 256;
constexpr uint8_t kGuard = 0xA5;
constexpr int kMaxFrames = 600;
constexpr int kMaxRun = 64;
constexpr double kPi = 3.14159265358979323846;

BfConfigParam config_param(FuzzInput& in) {
    BfConfigParam c{};
    c.temperature = in.byte() % 50u;
    c.noise_gate_dbfs = -static_cast<int32_t>(in.byte() % 81);
    c.noise_supression_mode = in.byte() % 31u;
    c.noise_estimation = in.byte() % 2u;
    c.output_gain = static_cast<float>(in.byte()) / 64.0f;
    c.vad_enable = in.byte() % 2u;
    return c;
}

// Noise plus a tone, continuous from one run to the next: the generator and
// the tone's phase carry on.
class Scene {
  public:
    // Reads the run's five bytes: noise level, tone frequency, tone level,
    // delay between microphones, number of frames.
    int start(FuzzInput& in) {
        noise_ = 64.0 * in.byte();                           // 0 .. 16320
        step_ = 2.0 * kPi * in.byte() / 512.0;               // 0 .. ~half the rate
        tone_ = 100.0 * in.byte();                           // 0 .. 25500
        delay_ = static_cast<int>(in.byte() % 9) - 4;        // samples, -4 .. 4
        return 1 + in.byte() % kMaxRun;
    }
    void frame(int16_t* out) {
        for (int t = 0; t < ovu::kFrameSamples; ++t) {
            for (int m = 0; m < ovu::kMics; ++m) {
                const double tone = tone_ * std::sin(phase_ - step_ * delay_ * m);
                const double noise = noise_ * (2.0 * uniform() - 1.0);
                double v = std::round(tone + noise);
                v = v > 32767.0 ? 32767.0 : (v < -32768.0 ? -32768.0 : v);
                out[ovu::kMics * t + m] = static_cast<int16_t>(v);
            }
            phase_ = std::fmod(phase_ + step_, 2.0 * kPi);
        }
    }

  private:
    double uniform() {
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<double>(state_ >> 8) / 16777216.0;
    }
    uint32_t state_ = 12345;
    double phase_ = 0.0;
    double noise_ = 0.0, step_ = 0.0, tone_ = 0.0;
    int delay_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<float> storage((kBufferBytes + kGuardBytes) / sizeof(float));
    auto* buffer = reinterpret_cast<uint8_t*>(storage.data());
    std::memset(buffer + kBufferBytes, kGuard, kGuardBytes);
    ovu_fuzz::Quiet quiet;

    FuzzInput in(data, size);
    static const uint32_t kRates[] = {8000, 16000, 32000, 48000};
    const BfInitParam init{128, kRates[in.byte() % 4], 1u + in.byte() % 40u, 4};
    FUZZ_CHECK(OvuBf_Init(buffer, &init) == buffer);
    BfConfigParam config = config_param(in);
    FUZZ_CHECK(OvuBf_Config(buffer, &config) == BF_OK);
    FUZZ_CHECK(OvuBf_Setshape(buffer, in.byte() % 2u) == BF_OK);

    std::vector<int16_t> frame(512);
    int16_t output[128];
    const int32_t values[3] = {-32768, -32768, -32768};
    const auto& state = *reinterpret_cast<const ovu::BfState*>(buffer);
    Scene scene;
    auto run = [&] {
        FUZZ_CHECK(OvuBf_Run(buffer, frame.data(), output, values) == BF_OK);
        for (size_t i = 0; i < kGuardBytes; ++i) FUZZ_CHECK(buffer[kBufferBytes + i] == kGuard);
    };
    for (int frames = 0; frames < kMaxFrames && !in.empty();) {
        switch (in.byte() % 8) {
            case 0:
                in.fill(frame.data(), frame.size() * sizeof(int16_t));
                run();
                ++frames;
                break;
            case 1: {
                const int shift = in.byte() % 16;
                for (auto& s : frame) s = static_cast<int16_t>(s >> shift);
                run();
                ++frames;
                break;
            }
            case 6:
                config = config_param(in);
                FUZZ_CHECK(OvuBf_Config(buffer, &config) == BF_OK);
                break;
            case 7:
                FUZZ_CHECK(OvuBf_Setshape(buffer, in.byte() % 2u) == BF_OK);
                break;
            default:
                for (int n = scene.start(in); n > 0 && frames < kMaxFrames; --n, ++frames) {
                    scene.frame(frame.data());
                    run();
                }
                break;
        }
    }
    for (int k = 0; k < ovu::kBins; ++k) {
        for (int m = 0; m < ovu::kMics; ++m) {
            FUZZ_CHECK(std::isfinite(state.beam.weights[k][m].re) && std::isfinite(state.beam.weights[k][m].im));
        }
        for (const auto& e : state.cov.noise_cov[k].e) FUZZ_CHECK(std::isfinite(e.re) && std::isfinite(e.im));
    }
    return 0;
}
