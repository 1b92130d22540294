// Cost of one processed frame of OvuBf_Run at 16 kHz, adapting (covariance
// update and weight solve) and not adapting (beam only).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "bf/bf_state.h"
#include "ns/ns.h"
#include "ovu.h"

namespace {

struct Handle {
    std::vector<float> buffer;
    void* h = nullptr;
    std::vector<int16_t> input;
    std::vector<int16_t> output = std::vector<int16_t>(128);
    const int32_t values[3] = {-32768, -32768, -32768};

    explicit Handle(bool adapting, int32_t amplitude = 8192, int warm_frames = 30) {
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
            s = static_cast<int16_t>(static_cast<int32_t>((seed >> 16) % static_cast<uint32_t>(2 * amplitude + 1)) - amplitude);
        }
        // Past the start-up, so every measured frame takes the full path.
        for (int f = 0; f < warm_frames; ++f) OvuBf_Run(h, input.data(), output.data(), values);
    }
};

void BM_RunFrame(benchmark::State& st, bool adapting, int32_t amplitude = 8192, int warm_frames = 30) {
    Handle handle(adapting, amplitude, warm_frames);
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
// About one step of noise after a long run of it: the suppressor's averages
// decay toward the smallest floats, which must not slow a frame down.
BENCHMARK_CAPTURE(BM_RunFrame, near_silent_after_3000_frames, true, 1, 3000)->Unit(benchmark::kMicrosecond);

// Each suppressor stage on the state a running handle has built up.
void BM_SuppressorStage(benchmark::State& st, void (*stage)(ovu::NsState*)) {
    Handle handle(true, 8192, 200);
    ovu::NsState& ns = static_cast<ovu::BfState*>(handle.h)->ns;
    for (auto _ : st) {
        stage(&ns);
        benchmark::ClobberMemory();
    }
}
BENCHMARK_CAPTURE(BM_SuppressorStage, 1_estimate_snr, ovu::ns_estimate_snr)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SuppressorStage, 2_smooth_power, ovu::ns_smooth_power)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SuppressorStage, 3_track_minima, ovu::ns_track_minima)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SuppressorStage, 4_track_cond_minima, ovu::ns_track_cond_minima)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SuppressorStage, 5_noise_presence, ovu::ns_noise_presence)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SuppressorStage, 6_update_noise, ovu::ns_update_noise)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SuppressorStage, 7_compute_gain, ovu::ns_compute_gain)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
