// Cost of one frame of OvuBf_Run, adapting (covariance update and weight
// solve) and not adapting (beam and suppressor only), at each sample rate;
// of each stage of the frame on the state a running handle has built; and
// of a change of look.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "bf/bf_state.h"
#include "fft/stft.h"
#include "ns/ns.h"
#include "ovu.h"
#include "quiet_stdout.h"
#include "spatial/beam.h"
#include "spatial/covariance.h"
#include "spatial/weights.h"

namespace {

struct Handle {
    std::vector<float> buffer;
    void* h = nullptr;
    std::vector<int16_t> input;
    std::vector<int16_t> output = std::vector<int16_t>(128);
    const int32_t values[3] = {-32768, -32768, -32768};

    ovu::BfState& state() { return *static_cast<ovu::BfState*>(h); }

    // amplitude: peak of the seeded noise on each microphone.
    Handle(bool adapting, uint32_t rate, int32_t amplitude, int warm_frames) {
        {
            const QuietStdout quiet;  // the library's set-up lines
            buffer.resize(OvuBf_GetBufferSize() / sizeof(float) + 1);
            const BfInitParam init{128, rate, 5, 4};
            BfConfigParam config{20, -60, 10, 1, 0.7f, adapting ? 0u : 1u};
            h = OvuBf_Init(buffer.data(), &init);
            OvuBf_Config(h, &config);
            OvuBf_Setshape(h, BF_GEOMETRY_LINEAR);
        }

        input.resize(512);
        uint32_t seed = 1;
        for (auto& s : input) {
            seed = seed * 1664525u + 1013904223u;
            s = static_cast<int16_t>(static_cast<int32_t>((seed >> 16) % static_cast<uint32_t>(2 * amplitude + 1)) -
                                     amplitude);
        }
        // Past the start-up, so every measured frame takes the full path.
        for (int f = 0; f < warm_frames; ++f) run();
    }
    void run() {
        if (state().vad_enable == 1) {
            // Every slot of the built-in detector voiced: no frame adapts.
            for (int32_t& slot : state().vad.ring) slot = 1;
        }
        OvuBf_Run(h, input.data(), output.data(), values);
    }
};

void report_rate(benchmark::State& st) {
    // One frame is 128 samples: the share of a core that real time takes
    // is time per frame / (128 / rate).
    st.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_RunFrame(benchmark::State& st) {
    const bool adapting = st.range(1) != 0;
    Handle handle(adapting, static_cast<uint32_t>(st.range(0)), 8192, 30);
    for (auto _ : st) {
        handle.run();
        benchmark::DoNotOptimize(handle.output.data());
    }
    report_rate(st);
}
BENCHMARK(BM_RunFrame)->ArgNames({"rate", "adapting"})->ArgsProduct({{8000, 16000, 32000, 48000}, {1, 0}})->Unit(benchmark::kMicrosecond);

// About one step of noise after a long run of it: the averages decay toward
// the smallest floats, which must not slow a frame down.
void BM_RunFrameNearSilent(benchmark::State& st) {
    Handle handle(true, 16000, 1, 3000);
    for (auto _ : st) {
        handle.run();
        benchmark::DoNotOptimize(handle.output.data());
    }
    report_rate(st);
}
BENCHMARK(BM_RunFrameNearSilent)->Unit(benchmark::kMicrosecond);

template <typename Stage>
void run_stage(benchmark::State& st, Stage stage) {
    Handle handle(true, 16000, 8192, 200);
    for (auto _ : st) {
        stage(handle);
        benchmark::ClobberMemory();
    }
}

void BM_Detector(benchmark::State& st) {
    run_stage(st, [](Handle& h) {
        int16_t mono[128];
        for (int t = 0; t < 128; ++t) mono[t] = h.input[4 * t];
        benchmark::DoNotOptimize(OvuVad_Run(&h.state().vad, mono));
    });
}
void BM_AnalyzeMics(benchmark::State& st) { run_stage(st, [](Handle& h) { auto& s = h.state();
        ovu::bf_analyze_mics(s.stft, s.fft, s.scratch.work_frame, s.scratch.beam_spectrum, s.scratch.mic_spectrum); }); }
void BM_CovarianceUpdate(benchmark::State& st) {
    run_stage(st, [](Handle& h) { auto& s = h.state();
        ovu::bf_update_noise_covariance(s.cov, ovu::bf_averaging(s), s.scratch.mic_spectrum); });
}
void BM_WeightSolve(benchmark::State& st) { run_stage(st, [](Handle& h) { auto& s = h.state();
        ovu::bf_compute_weights(s.beam, ovu::bf_steering_geometry(s), s.cov.noise_cov); }); }
// A change of look: the call, and the steering vectors of every bin that
// the next solve then recomputes once (the solve itself is BM_WeightSolve).
void BM_LookChange(benchmark::State& st) {
    run_stage(st, [](Handle& h) {
        const float look = h.state().beam.look_degrees == 60.0f ? 120.0f : 60.0f;
        OvuBf_Setlook(h.h, look);
        ovu::bf_refresh_steering(h.state());
    });
}
void BM_Beam(benchmark::State& st) { run_stage(st, [](Handle& h) { auto& s = h.state();
        ovu::bf_apply_weights(s.beam.weights, s.scratch.mic_spectrum, s.scratch.beam_spectrum); }); }
void BM_SynthesizeBeam(benchmark::State& st) {
    run_stage(st, [](Handle& h) { auto& s = h.state();
        ovu::bf_synthesize(s.fft, s.scratch.beam_spectrum, 1.0f, s.scratch.work_frame); });
}
void BM_AnalyzeSuppressorInput(benchmark::State& st) {
    run_stage(st, [](Handle& h) { auto& s = h.state();
        ovu::bf_analyze_history(s.fft, s.ns.ns_history, s.stft.ns_history_hops, h.output.data(), s.ns.window_norm, s.scratch.work_frame,
                                s.ns.ns_input_spectrum); });
}
BENCHMARK(BM_Detector)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnalyzeMics)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CovarianceUpdate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WeightSolve)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookChange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Beam)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SynthesizeBeam)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnalyzeSuppressorInput)->Unit(benchmark::kMicrosecond);

void BM_SuppressorStage(benchmark::State& st, void (*stage)(ovu::NsState*, ovu::NsScratch*)) {
    run_stage(st, [stage](Handle& h) { stage(&h.state().ns, &h.state().scratch.ns); });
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
