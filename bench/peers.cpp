// CPU cost of ovu against the libraries a user would pick instead, over the
// same 60 s four-channel 16 kHz scene, in one run: the WebRTC audio
// processing module's beamformer with its noise suppression, its noise
// suppression alone on microphone 0, the SpeexDSP preprocessor's denoiser
// on microphone 0, and a plain delay-and-sum toward the look direction.
// Prints CPU seconds per second of audio for each and the ratio ovu/peer.
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sndfile.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "ovu.h"
#include "peer_scene.h"
#include "quiet_stdout.h"

namespace {

// These constants fix the cost mode only; file mode takes its rate and length from the WAV it
// reads.
constexpr int kRate = 16000;
constexpr int kSeconds = 60;
// Samples per microphone: 16000 * 60 = 960000, so the interleaved scene holds 3840000 values.
constexpr int kSamples = kRate * kSeconds;
constexpr double kSpacing = ovu_bench::kPeerSpacing;

std::vector<int16_t> make_scene() { return ovu_bench::make_peer_scene(kRate, kSeconds); }

// std::clock counts processor time of the whole process, so work on other threads is included and
// time spent waiting is not.
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// CPU seconds per second of audio of one pass over the scene.
double measure(const std::function<void()>& pass) {
    const double start = cpu_seconds();
    pass();
    // Dividing by the scene's length gives the share of real time: 0.6 CPU seconds for the 60 s
    // scene come out as 0.01.
    return (cpu_seconds() - start) / kSeconds;
}

// Set-up stays outside measure(), so only the per-frame calls are timed, starting from a freshly
// initialised state with no warm-up.
double run_ovu(const std::vector<int16_t>& scene) {
    // The library works in memory the caller provides, sized in bytes; the division rounds down,
    // so the extra float makes the buffer cover any remainder. The buffer has to outlive the last
    // use of h.
    std::vector<float> buffer(OvuBf_GetBufferSize() / sizeof(float) + 1);
    const BfInitParam init{128, kRate, 5, 4};
    // The final 0 leaves the detector gating off, so the frames adapt and the dearer path is what
    // gets measured.
    BfConfigParam config{20, -60, 15, 1, 0.7f, 0};
    void* h = OvuBf_Init(buffer.data(), &init);
    OvuBf_Config(h, &config);
    OvuBf_Setshape(h, BF_GEOMETRY_LINEAR);
    std::vector<int16_t> out(128);
    const int32_t values[3] = {-32768, -32768, -32768};
    return measure([&] {
        // 960000 / 128 is exactly 7500 frames, so no tail is left over. The output buffer is
        // overwritten from frame to frame.
        for (int f = 0; f + 128 <= kSamples; f += 128) OvuBf_Run(h, &scene[4 * static_cast<size_t>(f)], out.data(), values);
    });
}

// Without beamforming the module is given one channel, and the copy loop then takes only c = 0,
// which is microphone 0 of the interleaved scene.
double run_webrtc(const std::vector<int16_t>& scene, bool beamforming) {
    webrtc::Config config;
    const int channels = beamforming ? 4 : 1;
    if (beamforming) {
        std::vector<webrtc::Point> geometry;
        // Centres the array on the origin: with 5 cm spacing the microphones lie at x = -0.075,
        // -0.025, 0.025 and 0.075 m.
        for (int m = 0; m < 4; ++m) geometry.emplace_back(static_cast<float>((m - 1.5) * kSpacing), 0.0f, 0.0f);
        // The config takes ownership of the raw pointer, and has to be filled before Create reads
        // it.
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
    // The pointers refer into the inner vectors, so those must not be resized while the pass runs.
    for (int c = 0; c < channels; ++c) in_ptrs[c] = in[c].data();
    float* out_ptr = out.data();
    return measure([&] {
        for (int t0 = 0; t0 + kBlock <= kSamples; t0 += kBlock) {
            // The module takes separate float channels in [-1, 1), so the samples are split and
            // scaled here: -32768 becomes -1 and 16384 becomes 0.5. This conversion lies inside
            // the timed pass and counts towards the peer's cost.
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
            // The preprocessor overwrites its input, so microphone 0 is first copied into a block
            // of its own; the shared scene stays intact for the peers that run after it. The copy
            // is timed too.
            for (int i = 0; i < kBlock; ++i) block[i] = scene[4 * static_cast<size_t>(t0 + i)];
            speex_preprocess_run(st, block.data());
        }
    });
    // The state is released after measure() has returned, so its teardown is not part of the cost.
    speex_preprocess_state_destroy(st);
    return cost;
}

double run_delay_and_sum(const std::vector<int16_t>& scene) {
    // Broadside look direction on a linear array: no delays, a plain mean.
    std::vector<int16_t> out(kSamples);
    return measure([&] {
        for (int t = 0; t < kSamples; ++t) {
            const size_t i = 4 * static_cast<size_t>(t);
            // The samples are promoted to int before the addition, so even 4 * 32767 = 131068 does
            // not overflow, and the mean always fits 16 bits again. The division truncates toward
            // zero: a sum of -3 gives 0.
            out[t] = static_cast<int16_t>((scene[i] + scene[i + 1] + scene[i + 2] + scene[i + 3]) / 4);
        }
        // Reading one output sample for a visible effect keeps the optimiser from dropping the
        // averaging loop as unused. At most a single space reaches stderr.
        std::fprintf(stderr, "%s", out[kSamples / 2] == 12345 ? " " : "");
    });
}

// File mode: every peer over one four-channel WAV file, each output written
// as a mono 16-bit WAV into a folder, for the quality comparison.
struct Array {
    // Set half_circle and spacing first, then call place(); until then the coordinates are zero.
    // The spacing is in metres: the distance between neighbours on the line, but the diameter of
    // the half circle.
    bool half_circle = false;
    double spacing = 0.05;
    double x[4] = {}, y[4] = {};
    void place() {
        // The angles run from pi down to 0, so x rises with the microphone index in both shapes.
        // With a spacing of 0.05 the half circle puts microphone 0 at (-0.025, 0) and microphone 1
        // at about (-0.0125, 0.0217).
        const double angles[4] = {M_PI, 2 * M_PI / 3, M_PI / 3, 0.0};
        for (int m = 0; m < 4; ++m) {
            x[m] = half_circle ? spacing / 2 * std::cos(angles[m]) : (m - 1.5) * spacing;
            y[m] = half_circle ? spacing / 2 * std::sin(angles[m]) : 0.0;
        }
    }
};

// Returns false, leaving both outputs untouched, when the file cannot be opened or does not have
// four channels. The samples come out interleaved as 4 t + m, the layout the processing functions
// index.
bool read_scene(const char* path, std::vector<int16_t>* samples, int* rate) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path, SFM_READ, &info);
    if (f == nullptr || info.channels != 4) return false;
    samples->resize(static_cast<size_t>(info.frames) * 4);
    // The count is in frames of four samples, not in single samples; libsndfile converts other
    // sample formats to 16 bits.
    sf_readf_short(f, samples->data(), info.frames);
    sf_close(f);
    *rate = info.samplerate;
    return true;
}

// Ends the process with status 1 when the file cannot be opened, so callers have no result to
// check.
void write_mono(const std::string& path, const std::vector<int16_t>& x, int rate) {
    SF_INFO info{};
    info.channels = 1;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) {
        std::fprintf(stderr, "ovu_peers: cannot write %s\n", path.c_str());
        std::exit(1);
    }
    sf_writef_short(f, x.data(), static_cast<sf_count_t>(x.size()));
    sf_close(f);
}

// Clamps before rounding and narrowing, because a value such as 40000 would not fit the 16-bit
// type. Halves round away from zero: -0.5 becomes -1.
int16_t clip16(double v) { return static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, v)))); }

// A null array selects noise suppression alone on microphone 0; otherwise the four channels go
// through the beamformer with the array's positions. A new module is built per call, so no
// adaptation carries over from one output to the next.
std::vector<int16_t> webrtc_file(const std::vector<int16_t>& scene, int rate, const Array* array) {
    webrtc::Config config;
    const int channels = array != nullptr ? 4 : 1;
    if (array != nullptr) {
        std::vector<webrtc::Point> geometry;
        for (int m = 0; m < 4; ++m) geometry.emplace_back(static_cast<float>(array->x[m]), static_cast<float>(array->y[m]), 0.0f);
        config.Set<webrtc::Beamforming>(new webrtc::Beamforming(true, geometry));
    }
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    apm->noise_suppression()->Enable(true);
    const webrtc::StreamConfig in_config(rate, channels), out_config(rate, 1);
    const int block = rate / 100;
    const size_t n = scene.size() / 4;
    std::vector<std::vector<float>> in(channels, std::vector<float>(block));
    std::vector<float> out(block);
    std::vector<const float*> in_ptrs(channels);
    for (int c = 0; c < channels; ++c) in_ptrs[c] = in[c].data();
    float* out_ptr = out.data();
    // Only whole blocks are processed, and the remainder keeps these zeros, so the output is as
    // long as the input. At 16 kHz, 1000 samples make 6 blocks of 160 and leave the last 40
    // silent.
    std::vector<int16_t> result(n, 0);
    for (size_t t0 = 0; t0 + block <= n; t0 += block) {
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < block; ++i) in[c][i] = scene[4 * (t0 + i) + c] / 32768.0f;
        apm->ProcessStream(in_ptrs.data(), in_config, out_config, &out_ptr);
        // Undoes the scaling by 1/32768; a full-scale 1.0 would become 32768 and is clipped to
        // 32767.
        for (int i = 0; i < block; ++i) result[t0 + i] = clip16(out[i] * 32768.0);
    }
    return result;
}

std::vector<int16_t> speex_file(const std::vector<int16_t>& scene, int rate) {
    const int block = rate / 100;
    SpeexPreprocessState* st = speex_preprocess_state_init(block, rate);
    int on = 1;
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    const size_t n = scene.size() / 4;
    std::vector<int16_t> result(n, 0), b(block);
    for (size_t t0 = 0; t0 + block <= n; t0 += block) {
        for (int i = 0; i < block; ++i) b[i] = scene[4 * (t0 + i)];
        speex_preprocess_run(st, b.data());
        // The block now holds the denoised samples, since the call above works in place.
        std::copy(b.begin(), b.end(), result.begin() + static_cast<long>(t0));
    }
    speex_preprocess_state_destroy(st);
    return result;
}

// Delay-and-sum toward +y: a wave from the look direction reaches
// microphone m earlier by y_m / c, so each is delayed by (y_m - y_min) / c
// (linear interpolation between samples) and the four are averaged.
std::vector<int16_t> delay_and_sum_file(const std::vector<int16_t>& scene, int rate, const Array& array) {
    const double c = 343.0;
    const size_t n = scene.size() / 4;
    double y_min = array.y[0];
    // Measuring from the smallest y makes every delay zero or positive, so no microphone needs
    // samples from the future.
    for (int m = 1; m < 4; ++m) y_min = std::min(y_min, array.y[m]);
    double delay[4];
    // The delay is in samples and usually fractional. For the 5 cm half circle at 16 kHz the two
    // middle microphones get 0.02165 / 343 * 16000, about 1.01, and the outer two practically 0.
    // On the linear array all four are 0.
    for (int m = 0; m < 4; ++m) delay[m] = (array.y[m] - y_min) / c * rate;
    std::vector<int16_t> result(n, 0);
    for (size_t t = 0; t < n; ++t) {
        double sum = 0;
        for (int m = 0; m < 4; ++m) {
            const double at = static_cast<double>(t) - delay[m];
            // Time before the recording counts as silence, though the sum is still divided by
            // four. The test also keeps a negative value out of the unsigned conversion below.
            if (at < 0) continue;
            const size_t k = static_cast<size_t>(at);
            const double frac = at - static_cast<double>(k);
            // The guard prevents a read past the end. It does not alter the result: k reaches n -
            // 1 only when the delay is zero, and then frac is 0.
            const double next = k + 1 < n ? scene[4 * (k + 1) + m] : 0.0;
            // For t = 100 and a delay of 1.01, at is 98.99, so k is 98 and the sum takes 0.01 of
            // sample 98 and 0.99 of sample 99.
            sum += (1 - frac) * scene[4 * k + m] + frac * next;
        }
        result[t] = clip16(sum / 4);
    }
    return result;
}

// The rate has to equal the scene's because nothing here resamples, and the cancellers pair
// playback and microphone samples by index.
bool read_mono(const char* path, std::vector<int16_t>* samples, int rate) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path, SFM_READ, &info);
    if (f == nullptr || info.channels != 1 || info.samplerate != rate) return false;
    samples->resize(static_cast<size_t>(info.frames));
    sf_readf_short(f, samples->data(), info.frames);
    sf_close(f);
    return true;
}

// WebRTC's echo canceller (AEC, suppression high) with its noise
// suppression (high) on microphone 0, 10 ms blocks; told the delay from
// the playback to the microphones (delay_ms >= 0), or left to find it
// (its delay-agnostic mode and extended filter, delay 0).
std::vector<int16_t> webrtc_echo_file(const std::vector<int16_t>& scene, const std::vector<int16_t>& playback, int rate,
                                      int delay_ms) {
    webrtc::Config config;
    // A negative delay_ms stands for an unknown delay. These options must be in the config before
    // Create is called.
    if (delay_ms < 0) {
        config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
        config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    }
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    apm->echo_cancellation()->enable_drift_compensation(false);
    apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
    apm->echo_cancellation()->Enable(true);
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    apm->noise_suppression()->Enable(true);
    const webrtc::StreamConfig mono(rate, 1);
    const int block = rate / 100;
    const size_t n = scene.size() / 4;
    std::vector<float> near(block), far(block), out(block), far_out(block);
    // The stream calls take an array of channel pointers; for mono, the address of a single
    // pointer serves as that array.
    const float* near_ptr = near.data();
    const float* far_ptr = far.data();
    float* out_ptr = out.data();
    float* far_out_ptr = far_out.data();
    std::vector<int16_t> result(n, 0);
    for (size_t t0 = 0; t0 + block <= n; t0 += block) {
        for (int i = 0; i < block; ++i) {
            near[i] = scene[4 * (t0 + i)] / 32768.0f;
            // A playback shorter than the recording is continued with silence; a longer one is cut
            // at the recording's end.
            far[i] = t0 + i < playback.size() ? playback[t0 + i] / 32768.0f : 0.0f;
        }
        // The order within a block matters: the canceller must have the playback before the
        // microphone block that contains its echo, and the module expects the stream delay to be
        // set anew before each ProcessStream while echo cancellation is on.
        apm->ProcessReverseStream(&far_ptr, mono, mono, &far_out_ptr);
        apm->set_stream_delay_ms(delay_ms < 0 ? 0 : delay_ms);
        apm->ProcessStream(&near_ptr, mono, mono, &out_ptr);
        for (int i = 0; i < block; ++i) result[t0 + i] = clip16(out[i] * 32768.0);
    }
    return result;
}

// SpeexDSP's echo canceller (a 250 ms filter) and its preprocessor with
// residual echo suppression and denoising, on microphone 0, 10 ms blocks.
std::vector<int16_t> speex_echo_file(const std::vector<int16_t>& scene, const std::vector<int16_t>& playback, int rate) {
    const int block = rate / 100;
    // The second argument is the filter length in samples: 4000 at 16 kHz.
    SpeexEchoState* echo = speex_echo_state_init(block, rate / 4);
    int r = rate;
    // The state is created without a rate, so it has to be told; the control call takes a pointer
    // to an int.
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &r);
    SpeexPreprocessState* pp = speex_preprocess_state_init(block, rate);
    int on = 1;
    speex_preprocess_ctl(pp, SPEEX_PREPROCESS_SET_DENOISE, &on);
    // Links the preprocessor to the canceller, from which it obtains its estimate of the residual
    // echo. The canceller therefore has to outlive it, hence the order of the two destroy calls at
    // the end.
    speex_preprocess_ctl(pp, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    const size_t n = scene.size() / 4;
    std::vector<int16_t> result(n, 0), mic(block), far(block), out(block);
    for (size_t t0 = 0; t0 + block <= n; t0 += block) {
        for (int i = 0; i < block; ++i) {
            mic[i] = scene[4 * (t0 + i)];
            far[i] = t0 + i < playback.size() ? playback[t0 + i] : 0;
        }
        // Cancellation comes first and fills out; the preprocessor then works on that block in
        // place, using the echo state this call has just updated.
        speex_echo_cancellation(echo, mic.data(), far.data(), out.data());
        speex_preprocess_run(pp, out.data());
        std::copy(out.begin(), out.end(), result.begin() + static_cast<long>(t0));
    }
    speex_preprocess_state_destroy(pp);
    speex_echo_state_destroy(echo);
    return result;
}

// Returns 2 for missing arguments and 1 for unreadable input. Giving a playback switches the set
// of outputs: only the echo cancellers run, and the beamformer and denoiser files are not written.
int process_file(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: ovu_peers --process IN.wav OUTDIR [--half-circle] [--spacing-cm N]\n"
                             "                 [--playback PLAYBACK.wav [--playback-delay-ms D]]\n");
        return 2;
    }
    Array array;
    const char* playback_path = nullptr;
    // Stays at -1 unless a delay is given, which also marks the extra run with a known delay as
    // not wanted.
    int delay_ms = -1;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--half-circle") array.half_circle = true;
        // The increment consumes the option's value, so the loop does not examine it as an option.
        // Centimetres become metres: 5 gives 0.05.
        if (a == "--spacing-cm" && i + 1 < argc) array.spacing = std::atof(argv[++i]) / 100.0;
        if (a == "--playback" && i + 1 < argc) playback_path = argv[++i];
        if (a == "--playback-delay-ms" && i + 1 < argc) delay_ms = std::atoi(argv[++i]);
    }
    // Placed after the loop, since the positions depend on both the shape and the spacing,
    // whatever order they were given in.
    array.place();
    std::vector<int16_t> scene;
    int rate = 0;
    if (!read_scene(argv[2], &scene, &rate)) {
        std::fprintf(stderr, "ovu_peers: cannot read a four-channel file from %s\n", argv[2]);
        return 1;
    }
    const std::string dir = argv[3];
    if (playback_path != nullptr) {
        // The echo cancellers, each on microphone 0.
        std::vector<int16_t> playback;
        if (!read_mono(playback_path, &playback, rate)) {
            std::fprintf(stderr, "ovu_peers: cannot read a mono file at %d Hz from %s\n", rate, playback_path);
            return 1;
        }
        write_mono(dir + "/speex_aec.wav", speex_echo_file(scene, playback, rate), rate);
        // The run that finds the delay itself is always made; a delay on the command line adds a
        // second file beside it for comparison.
        write_mono(dir + "/webrtc_aec.wav", webrtc_echo_file(scene, playback, rate, -1), rate);
        if (delay_ms >= 0) write_mono(dir + "/webrtc_aec_delay.wav", webrtc_echo_file(scene, playback, rate, delay_ms), rate);
        return 0;
    }
    write_mono(dir + "/webrtc_beamformer.wav", webrtc_file(scene, rate, &array), rate);
    write_mono(dir + "/webrtc_ns.wav", webrtc_file(scene, rate, nullptr), rate);
    write_mono(dir + "/speex.wav", speex_file(scene, rate), rate);
    write_mono(dir + "/delay_and_sum.wav", delay_and_sum_file(scene, rate, array), rate);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--process") return process_file(argc, argv);
    double ovu, webrtc_bf, webrtc_ns, speex, das;
    {
        // The inner block ends the silencing before the table is printed, so the results still
        // reach stdout. That is why the costs are declared outside it.
        const QuietStdout quiet;  // the libraries' own log lines
        const auto scene = make_scene();
        ovu = run_ovu(scene);
        webrtc_bf = run_webrtc(scene, true);
        webrtc_ns = run_webrtc(scene, false);
        speex = run_speex(scene);
        das = run_delay_and_sum(scene);
    }

    std::printf("CPU seconds per second of audio, 60 s, 4 microphones, 16 kHz\n\n");
    std::printf("| processing | CPU s / s audio | ovu / this |\n|---|---|---|\n");
    auto row = [&](const char* name, double cost) {
        // The ratio is cut to five characters, not rounded: 0.002 against 0.008 prints 0.250, so a
        // value below 1 means ovu is cheaper. A cost of zero, below the clock's resolution, prints
        // a dash instead of dividing. The temporary string lives until printf returns, so its
        // c_str() stays valid.
        std::printf("| %s | %.5f | %s |\n", name, cost, cost > 0 ? std::to_string(ovu / cost).substr(0, 5).c_str() : "-");
    };
    row("ovu: MVDR beam + suppressor", ovu);
    row("WebRTC APM 0.3: beamformer + noise suppression (high)", webrtc_bf);
    row("WebRTC APM 0.3: noise suppression (high), microphone 0", webrtc_ns);
    row("SpeexDSP preprocessor: denoise, microphone 0", speex);
    row("delay-and-sum", das);
    return 0;
}
