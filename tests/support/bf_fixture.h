// A beamformer working buffer for tests: caller-owned memory, initialised
// with the log lines captured so they stay out of the test output.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bf/bf_state.h"
#include "ovu.h"
#include "support/capture_stdout.h"

namespace ovu_test {

inline constexpr uint32_t kBufferBytes = 962304;

inline BfInitParam init_param(uint32_t rate = 16000, uint32_t cm = 5) {
    return BfInitParam{128, rate, cm, 4};
}

inline BfConfigParam default_config() {
    return BfConfigParam{20, -60, 10, 1, 0.7f, 0};
}

// Every field of a configuration read back, against the one expected.
inline void expect_config(const BfConfigParam& got, const BfConfigParam& want) {
    EXPECT_EQ(got.temperature, want.temperature);
    EXPECT_EQ(got.noise_gate_dbfs, want.noise_gate_dbfs);
    EXPECT_EQ(got.noise_supression_mode, want.noise_supression_mode);
    EXPECT_EQ(got.noise_estimation, want.noise_estimation);
    EXPECT_EQ(got.output_gain, want.output_gain);
    EXPECT_EQ(got.vad_enable, want.vad_enable);
}

struct BfBuffer {
    std::vector<float> storage = std::vector<float>(kBufferBytes / sizeof(float) + 1, 0.0f);
    void* handle = nullptr;
    std::string init_output;

    void* data() { return storage.data(); }
    ovu::BfState& state() { return *static_cast<ovu::BfState*>(data()); }
    const uint8_t* bytes() { return reinterpret_cast<const uint8_t*>(data()); }

    // Initialises; returns the handle (or NULL).
    void* init(const BfInitParam& p = init_param()) {
        init_output = capture_stdout([&] { handle = OvuBf_Init(data(), &p); });
        return handle;
    }
    uint32_t config(BfConfigParam c = default_config()) {
        uint32_t status = 0;
        capture_stdout([&] { status = OvuBf_Config(data(), &c); });
        return status;
    }
    std::vector<uint8_t> snapshot() { return std::vector<uint8_t>(bytes(), bytes() + kBufferBytes); }
};

}  // namespace ovu_test

namespace ovu_test {

// A handle initialised and configured, ready for frames.
struct BfRunner : BfBuffer {
    std::vector<int16_t> output = std::vector<int16_t>(128, 0);
    const int32_t values[3] = {-32768, -32768, -32768};

    explicit BfRunner(const BfConfigParam& c = default_config(), const BfInitParam& p = init_param(),
                      int geometry = 0) {
        init(p);
        config(c);
        capture_stdout([&] { OvuBf_Setshape(data(), static_cast<uint32_t>(geometry)); });
    }
    // One frame of 512 interleaved samples.
    uint32_t run(const int16_t* input) { return OvuBf_Run(data(), input, output.data(), values); }
};

}  // namespace ovu_test
