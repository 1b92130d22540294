// Cost of one processed frame of OvuBf_Run at 16 kHz, adapting (covariance
// update and weight solve) and not adapting (beam only).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "bf/bf_state.h"
#include "ovu.h"

namespace {

struct Handle {
    std::vector<float> buffer;
    void* h = nullptr;
    std::vector<int16_t> input;
    std::vector<int16_t> output = std::vector<int16_t>(128);
    const int32_t values[3] = {-32768, -32768, -32768};

    explicit Handle(bool adapting) {
        // The library's set-up lines stay out of the report.
        std::fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        buffer.resize(OvuBf_GetBufferSize() / sizeof(float) + 1);
        const BfInitParam init{128, 16000, 5, 4};
        BfConfigParam config{20, -60, 10, 1, 0.7f, adapting ? 0u : 1u};
        h = OvuBf_Init(buffer.data(), &init);
        OvuBf_Config(h, &config);
        OvuBf_Setshape(h, BF_GEOMETRY_LINEAR);
        if (!adapting) {
            // Every slot of the built-in detector voiced: frames count as speech.
            for (int32_t& slot : static_cast<ovu::BfState*>(h)->vad.ring) slot = 1;
        }
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(null_fd);
        close(saved);
        input.resize(512);
        uint32_t seed = 1;
        for (auto& s : input) {
            seed = seed * 1664525u + 1013904223u;
            s = static_cast<int16_t>(static_cast<int32_t>(seed >> 18) - 8192);
        }
        // Past the start-up, so every measured frame takes the full path.
        for (int f = 0; f < 30; ++f) OvuBf_Run(h, input.data(), output.data(), values);
    }
};

void BM_RunFrame(benchmark::State& st, bool adapting) {
    Handle handle(adapting);
    for (auto _ : st) {
        if (!adapting) {
            // Keep the detector's ring full so that no frame adapts.
            for (int32_t& slot : static_cast<ovu::BfState*>(handle.h)->vad.ring) slot = 1;
        }
        OvuBf_Run(handle.h, handle.input.data(), handle.output.data(), handle.values);
        benchmark::DoNotOptimize(handle.output.data());
    }
    // One frame is 8 ms of audio at 16 kHz: real-time load = time / 8 ms.
    st.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_RunFrame, adapting, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RunFrame, not_adapting, false)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
