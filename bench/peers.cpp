// CPU cost of ovu against the libraries a user would pick instead, over the
// same 60 s four-channel 16 kHz scene, in one run: the WebRTC audio
// processing module's beamformer with its noise suppression, its noise
// suppression alone on microphone 0, the SpeexDSP preprocessor's denoiser
// on microphone 0, and a plain delay-and-sum toward the look direction.
// Prints CPU seconds per second of audio for each and the ratio ovu/peer.
#include <fcntl.h>
#include <speex/speex_preprocess.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "ovu.h"

namespace {

constexpr int kRate = 16000;
constexpr int kSeconds = 60;
constexpr int kSamples = kRate * kSeconds;
constexpr double kSpacing = 0.05;  // metres, linear array along x

// A voiced source in bursts from the look direction (the same on every
// microphone of a broadside linear array), and independent noise on each
// microphone.
std::vector<int16_t> make_scene() {
    std::vector<int16_t> x(static_cast<size_t>(kSamples) * 4);
    uint32_t seed = 7;
    for (int t = 0; t < kSamples; ++t) {
        const bool on = (t / (kRate / 2)) % 3 != 2;
        double voice = 0;
        if (on) {
            for (int h = 1; h <= 6; ++h) voice += 3000.0 / h * std::sin(2 * M_PI * 180.0 * h * t / kRate);
        }
        for (int m = 0; m < 4; ++m) {
            seed = seed * 1664525u + 1013904223u;
            const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 4000.0;
            x[4 * static_cast<size_t>(t) + m] = static_cast<int16_t>(std::lround(voice + noise));
        }
    }
    return x;
}

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// CPU seconds per second of audio of one pass over the scene.
double measure(const std::function<void()>& pass) {
    const double start = cpu_seconds();
    pass();
    return (cpu_seconds() - start) / kSeconds;
}

double run_ovu(const std::vector<int16_t>& scene) {
    std::vector<float> buffer(OvuBf_GetBufferSize() / sizeof(float) + 1);
    const BfInitParam init{128, kRate, 5, 4};
    BfConfigParam config{20, -60, 15, 1, 0.7f, 0};
    void* h = OvuBf_Init(buffer.data(), &init);
    OvuBf_Config(h, &config);
    OvuBf_Setshape(h, BF_GEOMETRY_LINEAR);
    std::vector<int16_t> out(128);
    const int32_t values[3] = {-32768, -32768, -32768};
    return measure([&] {
        for (int f = 0; f + 128 <= kSamples; f += 128) OvuBf_Run(h, &scene[4 * static_cast<size_t>(f)], out.data(), values);
    });
}

double run_webrtc(const std::vector<int16_t>& scene, bool beamforming) {
    webrtc::Config config;
    const int channels = beamforming ? 4 : 1;
    if (beamforming) {
        std::vector<webrtc::Point> geometry;
        for (int m = 0; m < 4; ++m) geometry.emplace_back(static_cast<float>((m - 1.5) * kSpacing), 0.0f, 0.0f);
        config.Set<webrtc::Beamforming>(new webrtc::Beamforming(true, geometry));
    }
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    apm->noise_suppression()->Enable(true);
    const webrtc::StreamConfig in_config(kRate, channels), out_config(kRate, 1);
    constexpr int kBlock = kRate / 100;  // 10 ms
    std::vector<std::vector<float>> in(channels, std::vector<float>(kBlock));
    std::vector<float> out(kBlock);
    std::vector<const float*> in_ptrs(channels);
    for (int c = 0; c < channels; ++c) in_ptrs[c] = in[c].data();
    float* out_ptr = out.data();
    return measure([&] {
        for (int t0 = 0; t0 + kBlock <= kSamples; t0 += kBlock) {
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < kBlock; ++i) in[c][i] = scene[4 * static_cast<size_t>(t0 + i) + c] / 32768.0f;
            apm->ProcessStream(in_ptrs.data(), in_config, out_config, &out_ptr);
        }
    });
}

double run_speex(const std::vector<int16_t>& scene) {
    constexpr int kBlock = kRate / 100;
    SpeexPreprocessState* st = speex_preprocess_state_init(kBlock, kRate);
    int on = 1;
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    std::vector<int16_t> block(kBlock);
    const double cost = measure([&] {
        for (int t0 = 0; t0 + kBlock <= kSamples; t0 += kBlock) {
            for (int i = 0; i < kBlock; ++i) block[i] = scene[4 * static_cast<size_t>(t0 + i)];
            speex_preprocess_run(st, block.data());
        }
    });
    speex_preprocess_state_destroy(st);
    return cost;
}

double run_delay_and_sum(const std::vector<int16_t>& scene) {
    // Broadside look direction on a linear array: no delays, a plain mean.
    std::vector<int16_t> out(kSamples);
    return measure([&] {
        for (int t = 0; t < kSamples; ++t) {
            const size_t i = 4 * static_cast<size_t>(t);
            out[t] = static_cast<int16_t>((scene[i] + scene[i + 1] + scene[i + 2] + scene[i + 3]) / 4);
        }
        std::fprintf(stderr, "%s", out[kSamples / 2] == 12345 ? " " : "");
    });
}

}  // namespace

int main() {
    // The libraries' own log lines stay out of the table.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    const auto scene = make_scene();
    const double ovu = run_ovu(scene);
    const double webrtc_bf = run_webrtc(scene, true);
    const double webrtc_ns = run_webrtc(scene, false);
    const double speex = run_speex(scene);
    const double das = run_delay_and_sum(scene);
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(null_fd);

    std::printf("CPU seconds per second of audio, 60 s, 4 microphones, 16 kHz\n\n");
    std::printf("| processing | CPU s / s audio | ovu / this |\n|---|---|---|\n");
    auto row = [&](const char* name, double cost) {
        std::printf("| %s | %.5f | %s |\n", name, cost, cost > 0 ? std::to_string(ovu / cost).substr(0, 5).c_str() : "-");
    };
    row("ovu: MVDR beam + suppressor", ovu);
    row("WebRTC APM 0.3: beamformer + noise suppression (high)", webrtc_bf);
    row("WebRTC APM 0.3: noise suppression (high), microphone 0", webrtc_ns);
    row("SpeexDSP preprocessor: denoise, microphone 0", speex);
    row("delay-and-sum", das);
    return 0;
}
