// One contender over SECONDS of a scene, for counting what it executes
// (bench/arm-cost runs it under the counting plugin bench/qemu/ovu_count.c):
//
//   ovu_cost_run ovu|ovu-still|webrtc|ovu-echo|webrtc-echo SCENE RATE SECONDS
//
// ovu: every frame adapting (no detector gating), as in ovu_peers;
// ovu-still: no frame adapting (every slot of the built-in detector voiced);
// webrtc: the WebRTC audio processing module's beamformer with its noise
// suppression (high), 10 ms blocks, as in ovu_peers;
// ovu-echo and webrtc-echo: the same with echo cancellation, the scene's
// microphones also hearing a playback that never pauses (every frame of
// ovu's canceller filters and adapts), ovu through OvuBf_Run_Playback, the
// peer with its echo canceller (told the delay) on the same playback.
// SCENE: speech, white or bursts (bench/scenes.h).
//
// cost_mark() runs before every frame (ovu) or block (the peer) and once
// after the last, so that the plugin's snapshots at its address bound each
// one: the difference of two snapshots is one frame's cost. The scene is
// made once (its loop: 2^16 samples per microphone, the bursts 3 s) and
// played round for the length asked.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "bf/bf_state.h"
#include "ovu.h"
#include "quiet_stdout.h"
#include "scenes.h"

extern "C" [[gnu::noinline]] void cost_mark() { __asm__ volatile("" ::: "memory"); }

namespace {

constexpr size_t kLoopSamples = 1u << 16;

// The scene played round, in the layout each contender takes: ovu's
// interleaved 16-bit frames, and the peer's planes of floats in [-1, 1)
// (sample / 32768), both made once before the runs. Each contender is handed
// pointers into its copy, so the loops around them do no per-sample work;
// only a block that runs over the scene's end is put together in a staging
// buffer.
struct Loop {
    const std::vector<int16_t>& scene;
    size_t samples;
    std::vector<std::vector<float>> planes;  // per microphone

    Loop(const std::vector<int16_t>& interleaved) : scene(interleaved), samples(interleaved.size() / 4), planes(4) {
        for (int m = 0; m < 4; ++m) {
            planes[static_cast<size_t>(m)].resize(samples);
            for (size_t t = 0; t < samples; ++t)
                planes[static_cast<size_t>(m)][t] = scene[4 * t + static_cast<size_t>(m)] / 32768.0f;
        }
    }
};

// Position in the scene played round, moved on by whole blocks.
struct Cursor {
    size_t at = 0;
    size_t samples;
    // Whether the block of n samples from here lies before the scene's end.
    bool whole(size_t n) const { return at + n <= samples; }
    void advance(size_t n) {
        at += n;
        if (at >= samples) at -= samples;
    }
};

// The playback of the echo contenders: noise in a slowly varying envelope,
// never silent, and the scene with its echo added: 20 ms later at half its
// level on every microphone. Both as long as the scene's loop.
std::vector<int16_t> make_playback(int rate, size_t n) {
    std::vector<int16_t> x(n);
    uint32_t seed = 17;
    double low = 0.0;
    for (size_t t = 0; t < n; ++t) {
        seed = seed * 1664525u + 1013904223u;
        low = 0.8 * low + 0.2 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5);
        const double envelope = 0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * static_cast<double>(t) / rate);
        x[t] = static_cast<int16_t>(std::lround(20000.0 * low * envelope));
    }
    return x;
}

std::vector<int16_t> with_echo(std::vector<int16_t> scene, const std::vector<int16_t>& playback, int rate) {
    const size_t delay = static_cast<size_t>(rate / 50);
    const size_t n = playback.size();
    for (size_t t = 0; t < n; ++t) {
        const int16_t e = playback[(t + n - delay) % n];
        for (size_t m = 0; m < 4; ++m) {
            const long v = scene[4 * t + m] + e / 2;
            scene[4 * t + m] = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
        }
    }
    return scene;
}

void run_ovu(const Loop& loop, int rate, size_t total, bool adapting, const std::vector<int16_t>* playback = nullptr) {
    std::vector<float> buffer;
    const BfInitParam init{128, static_cast<uint32_t>(rate), 5, 4};
    BfConfigParam config{20, -60, 15, 1, 0.7f, adapting ? 0u : 1u};
    void* h = nullptr;
    {
        const QuietStdout quiet;  // the library's set-up lines
        buffer.resize(OvuBf_GetBufferSize() / sizeof(float) + 1);
        h = OvuBf_Init(buffer.data(), &init);
        OvuBf_Config(h, &config);
        OvuBf_Setshape(h, BF_GEOMETRY_LINEAR);
    }
    std::vector<double> echo_memory;
    if (playback != nullptr) {
        const uint32_t bytes = OvuBf_GetEchoBufferSize(static_cast<uint32_t>(rate));
        echo_memory.resize(bytes / sizeof(double) + 1);
        OvuBf_SetEchoBuffer(h, echo_memory.data(), bytes);
    }
    auto& state = *static_cast<ovu::BfState*>(h);
    std::vector<int16_t> staging(512), output(128);
    const int32_t values[3] = {-32768, -32768, -32768};
    Cursor cursor{0, loop.samples};
    for (size_t f = 0; f + 128 <= total; f += 128) {
        const int16_t* input = loop.scene.data() + 4 * cursor.at;
        if (!cursor.whole(128)) {
            for (size_t i = 0; i < 512; ++i) staging[i] = loop.scene[(4 * cursor.at + i) % (4 * loop.samples)];
            input = staging.data();
        }
        if (!adapting) {
            for (int32_t& slot : state.vad.ring) slot = 1;
        }
        const int16_t* played = nullptr;
        if (playback != nullptr) {
            played = playback->data() + cursor.at;
            if (!cursor.whole(128)) {
                for (size_t i = 0; i < 128; ++i) staging[i] = (*playback)[(cursor.at + i) % loop.samples];
                played = staging.data();
            }
        }
        cost_mark();
        if (played != nullptr) {
            OvuBf_Run_Playback(h, input, played, output.data(), values);
        } else {
            OvuBf_Run(h, input, output.data(), values);
        }
        cursor.advance(128);
    }
    cost_mark();
}

void run_webrtc(const Loop& loop, int rate, size_t total, const std::vector<float>* playback = nullptr) {
    webrtc::Config config;
    std::vector<webrtc::Point> geometry;
    for (int m = 0; m < 4; ++m)
        geometry.emplace_back(static_cast<float>(ovu_bench::linear_mic_x(m, ovu_bench::kPeerSpacing)), 0.0f, 0.0f);
    config.Set<webrtc::Beamforming>(new webrtc::Beamforming(true, geometry));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    apm->noise_suppression()->Enable(true);
    if (playback != nullptr) {
        apm->echo_cancellation()->enable_drift_compensation(false);
        apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
        apm->echo_cancellation()->Enable(true);
    }
    const webrtc::StreamConfig mono(rate, 1);
    std::vector<float> far_staging(static_cast<size_t>(rate / 100)), far_out(static_cast<size_t>(rate / 100));
    float* far_out_ptr = far_out.data();
    const webrtc::StreamConfig in_config(rate, 4), out_config(rate, 1);
    const size_t block = static_cast<size_t>(rate / 100);  // 10 ms
    std::vector<std::vector<float>> staging(4, std::vector<float>(block));
    std::vector<float> out(block);
    std::vector<const float*> in_ptrs(4);
    float* out_ptr = out.data();
    Cursor cursor{0, loop.samples};
    for (size_t t0 = 0; t0 + block <= total; t0 += block) {
        for (size_t c = 0; c < 4; ++c) {
            in_ptrs[c] = loop.planes[c].data() + cursor.at;
            if (!cursor.whole(block)) {
                for (size_t i = 0; i < block; ++i) staging[c][i] = loop.planes[c][(cursor.at + i) % loop.samples];
                in_ptrs[c] = staging[c].data();
            }
        }
        const float* far = nullptr;
        if (playback != nullptr) {
            far = playback->data() + cursor.at;
            if (!cursor.whole(block)) {
                for (size_t i = 0; i < block; ++i) far_staging[i] = (*playback)[(cursor.at + i) % loop.samples];
                far = far_staging.data();
            }
        }
        cost_mark();
        if (far != nullptr) {
            apm->ProcessReverseStream(&far, mono, mono, &far_out_ptr);
            apm->set_stream_delay_ms(20);
        }
        apm->ProcessStream(in_ptrs.data(), in_config, out_config, &out_ptr);
        cursor.advance(block);
    }
    cost_mark();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: ovu_cost_run ovu|ovu-still|webrtc|ovu-echo|webrtc-echo speech|white|bursts RATE SECONDS\n");
        return 2;
    }
    const std::string who = argv[1], scene_name = argv[2];
    const int rate = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) {
        std::fprintf(stderr, "ovu_cost_run: rate must be 8000, 16000, 32000 or 48000\n");
        return 2;
    }
    const size_t loop_samples = scene_name == "bursts" ? 3u * static_cast<size_t>(rate) : kLoopSamples;
    auto scene = ovu_bench::make_scene(scene_name, rate, loop_samples);
    if (scene.empty()) {
        std::fprintf(stderr, "ovu_cost_run: unknown scene %s\n", scene_name.c_str());
        return 2;
    }
    const bool echo = who == "ovu-echo" || who == "webrtc-echo";
    const auto playback = make_playback(rate, echo ? loop_samples : 0);
    if (echo) scene = with_echo(std::move(scene), playback, rate);
    const Loop loop(scene);
    const auto total = static_cast<size_t>(seconds * rate);
    if (who == "ovu-echo") {
        run_ovu(loop, rate, total, true, &playback);
    } else if (who == "webrtc-echo") {
        std::vector<float> far(playback.size());
        for (size_t t = 0; t < far.size(); ++t) far[t] = playback[t] / 32768.0f;
        const QuietStdout quiet;
        run_webrtc(loop, rate, total, &far);
    } else if (who == "ovu" || who == "ovu-still") {
        run_ovu(loop, rate, total, who == "ovu");
    } else if (who == "webrtc") {
        const QuietStdout quiet;  // the module's own log lines
        run_webrtc(loop, rate, total);
    } else {
        std::fprintf(stderr, "ovu_cost_run: unknown contender %s\n", who.c_str());
        return 2;
    }
    return 0;
}
