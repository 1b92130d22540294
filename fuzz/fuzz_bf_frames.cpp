// Frames of arbitrary samples through a handle configured as the first
// bytes choose. Checks: every frame is accepted, nothing is written past
// the working buffer, and the weights and covariance stay finite.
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
    BfConfigParam config{in.byte() % 50u, -static_cast<int32_t>(in.byte() % 81), in.byte() % 31u, in.byte() % 2u,
                         static_cast<float>(in.byte()) / 64.0f, in.byte() % 2u};
    FUZZ_CHECK(OvuBf_Config(buffer, &config) == BF_OK);
    FUZZ_CHECK(OvuBf_Setshape(buffer, in.byte() % 2u) == BF_OK);

    std::vector<int16_t> frame(512);
    int16_t output[128];
    const int32_t values[3] = {-32768, -32768, -32768};
    const auto& state = *reinterpret_cast<const ovu::BfState*>(buffer);
    for (int f = 0; f < 40 && !in.empty(); ++f) {
        // Either fresh bytes or the previous frame scaled: long steady runs too.
        if (in.byte() & 1) {
            in.fill(frame.data(), frame.size() * sizeof(int16_t));
        } else {
            const int shift = in.byte() % 16;
            for (auto& s : frame) s = static_cast<int16_t>(s >> shift);
        }
        FUZZ_CHECK(OvuBf_Run(buffer, frame.data(), output, values) == BF_OK);
        for (size_t i = 0; i < kGuardBytes; ++i) FUZZ_CHECK(buffer[kBufferBytes + i] == kGuard);
    }
    for (int k = 0; k < ovu::kBins; ++k) {
        for (int m = 0; m < ovu::kMics; ++m) {
            FUZZ_CHECK(std::isfinite(state.beam_weights[k][m].re) && std::isfinite(state.beam_weights[k][m].im));
        }
        for (const auto& e : state.noise_cov[k].e) FUZZ_CHECK(std::isfinite(e.re) && std::isfinite(e.im));
    }
    return 0;
}
