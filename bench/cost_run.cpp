// One contender of the peer comparison over SECONDS of its scene, for
// counting what it executes (bench/arm-cost runs it under qemu-arm's
// counting plugin on a long and a short length; the difference is the cost
// of the audio alone):
//
//   ovu_cost_run ovu|ovu-still|webrtc RATE SECONDS
//
// ovu: every frame adapting (no detector gating), as in ovu_peers;
// ovu-still: no frame adapting (every slot of the built-in detector voiced);
// webrtc: the WebRTC audio processing module's beamformer with its noise
// suppression (high), 10 ms blocks, as in ovu_peers.
//
// The scene is made once, 3 s long (two periods of its bursts), and played
// round for the length asked, so that making it costs the same at every
// length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "bf/bf_state.h"
#include "ovu.h"
#include "peer_scene.h"
#include "quiet_stdout.h"

namespace {

constexpr int kSceneSeconds = 3;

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

    Loop(const std::vector<int16_t>& interleaved, size_t length) : scene(interleaved), samples(length), planes(4) {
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

void run_ovu(const Loop& loop, int rate, size_t total, bool adapting) {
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
        OvuBf_Run(h, input, output.data(), values);
        cursor.advance(128);
    }
}

void run_webrtc(const Loop& loop, int rate, size_t total) {
    webrtc::Config config;
    std::vector<webrtc::Point> geometry;
    for (int m = 0; m < 4; ++m)
        geometry.emplace_back(static_cast<float>((m - 1.5) * ovu_bench::kPeerSpacing), 0.0f, 0.0f);
    config.Set<webrtc::Beamforming>(new webrtc::Beamforming(true, geometry));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    apm->noise_suppression()->Enable(true);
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
        apm->ProcessStream(in_ptrs.data(), in_config, out_config, &out_ptr);
        cursor.advance(block);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: ovu_cost_run ovu|ovu-still|webrtc RATE SECONDS\n");
        return 2;
    }
    const std::string who = argv[1];
    const int rate = std::atoi(argv[2]);
    const double seconds = std::atof(argv[3]);
    if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) {
        std::fprintf(stderr, "ovu_cost_run: rate must be 8000, 16000, 32000 or 48000\n");
        return 2;
    }
    const auto scene = ovu_bench::make_peer_scene(rate, kSceneSeconds);
    const Loop loop(scene, static_cast<size_t>(rate) * kSceneSeconds);
    const auto total = static_cast<size_t>(seconds * rate);
    if (who == "ovu" || who == "ovu-still") {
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
