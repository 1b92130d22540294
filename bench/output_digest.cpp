// A digest of the library's output over a set of runs, for checking that a
// change leaves every output sample as it was on a target (the digests of
// two builds are compared, not stored), and the outputs themselves, for
// holding one build to another (bench/fast-vs-plain):
//
//   ovu_output_digest [--frames N] [--raw DIR] [SCENE...]
//
// For each scene (speech, speech-gated, white, bursts, start, and the hard
// cases clipped, quiet, dead-mic; the first five when none is named), each
// rate and each averaging mode, N frames (300 unless given) through
// OvuBf_Run; prints one line per run, "scene rate mode digest", the digest
// a 64-bit FNV-1a hash of every output sample and of the final direction
// estimate, and with --raw writes the run's output samples (16-bit, the
// machine's order) to DIR/SCENE-RATE-MODE.raw. speech-gated runs the speech
// scene with the detector gating the adaptation and follow mode on (the
// direction stage and the non-adapting frames); start begins with 40
// silent frames; clipped is the speech scene eight times louder, clipped
// at full scale; quiet the white scene at a two-thousandth (16 steps:
// the suppressor's smallest powers); dead-mic the speech scene with
// microphone 2 silent in the second half of each loop.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ovu.h"
#include "quiet_stdout.h"
#include "scenes.h"

namespace {

constexpr size_t kLoop = 1u << 15;  // samples per microphone of each scene's loop

struct Digest {
    uint64_t h = 1469598103934665603ull;
    void add(const void* p, size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    }
};

// The scene's loop, interleaved.
std::vector<int16_t> scene_of(const std::string& name, uint32_t rate) {
    const bool speech = name == "speech-gated" || name == "clipped" || name == "dead-mic";
    const bool white = name == "start" || name == "quiet";
    std::vector<int16_t> x = ovu_bench::make_scene(speech ? "speech" : white ? "white" : name, static_cast<int>(rate),
                                                   name == "bursts" ? 2 * rate : kLoop);
    if (name == "clipped") {
        for (auto& v : x) v = static_cast<int16_t>(std::clamp(8 * static_cast<int32_t>(v), -32768, 32767));
    } else if (name == "quiet") {
        for (auto& v : x) v = static_cast<int16_t>(v / 2000);
    } else if (name == "dead-mic") {
        for (size_t t = x.size() / 8; t < x.size() / 4; ++t) x[4 * t + 2] = 0;
    }
    return x;
}

uint64_t run(const std::string& scene_name, uint32_t rate, uint32_t mode, int frames, const char* raw_dir) {
    const bool gated = scene_name == "speech-gated";
    const bool start = scene_name == "start";
    const std::vector<int16_t> scene = scene_of(scene_name, rate);
    const size_t samples = scene.size() / 4;
    std::vector<double> buffer;
    const BfInitParam init{128, rate, 5, 4};
    BfConfigParam config{20, -60, 15, mode, 0.7f, gated ? 1u : 0u};
    void* h = nullptr;
    {
        const QuietStdout quiet;
        buffer.resize(OvuBf_GetBufferSize() / sizeof(double) + 1);
        h = OvuBf_Init(buffer.data(), &init);
        OvuBf_Config(h, &config);
        OvuBf_Setshape(h, BF_GEOMETRY_LINEAR);
        if (gated) OvuBf_Setfollow(h, 1);
    }
    Digest d;
    std::vector<int16_t> input(512), output(128);
    FILE* raw = nullptr;
    if (raw_dir != nullptr) {
        const std::string path =
            std::string(raw_dir) + "/" + scene_name + "-" + std::to_string(rate) + "-" + std::to_string(mode) + ".raw";
        raw = std::fopen(path.c_str(), "wb");
        if (raw == nullptr) {
            std::fprintf(stderr, "ovu_output_digest: cannot write %s\n", path.c_str());
            std::exit(1);
        }
    }
    const int32_t values[3] = {-32768, -32768, -32768};
    size_t at = 0;
    for (int f = 0; f < frames; ++f) {
        for (size_t i = 0; i < 512; ++i) input[i] = scene[(4 * at + i) % (4 * samples)];
        // start: silence for 40 frames, then the white scene at a tenth.
        if (start) {
            for (auto& v : input) v = f < 40 ? 0 : static_cast<int16_t>(v / 10);
        }
        std::memset(output.data(), 0, output.size() * sizeof(int16_t));
        OvuBf_Run(h, input.data(), output.data(), values);
        d.add(output.data(), output.size() * sizeof(int16_t));
        if (raw != nullptr) std::fwrite(output.data(), sizeof(int16_t), output.size(), raw);
        at = (at + 128) % samples;
    }
    if (raw != nullptr) std::fclose(raw);
    float azimuth = -1.0f, confidence = -1.0f;
    OvuBf_Get_Direction(h, &azimuth, &confidence);
    d.add(&azimuth, sizeof azimuth);
    d.add(&confidence, sizeof confidence);
    {
        const QuietStdout quiet;
        OvuBf_Free(h);
    }
    return d.h;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> scenes;
    int frames = 300;
    const char* raw_dir = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--frames" && i + 1 < argc) {
            frames = std::atoi(argv[++i]);
        } else if (a == "--raw" && i + 1 < argc) {
            raw_dir = argv[++i];
        } else {
            scenes.push_back(a);
        }
    }
    const std::vector<std::string> known = {"speech", "speech-gated", "white", "bursts", "start",
                                            "clipped", "quiet", "dead-mic"};
    if (scenes.empty()) scenes.assign(known.begin(), known.begin() + 5);
    for (const std::string& s : scenes) {
        if (std::find(known.begin(), known.end(), s) == known.end()) {
            std::fprintf(stderr, "ovu_output_digest: unknown scene %s\n", s.c_str());
            return 2;
        }
    }
    if (frames < 1) {
        std::fprintf(stderr, "ovu_output_digest: --frames must be at least 1\n");
        return 2;
    }
    for (const std::string& s : scenes) {
        for (const uint32_t rate : {8000u, 16000u, 32000u, 48000u}) {
            for (const uint32_t mode : {0u, 1u}) {
                std::printf("%s %u %u %016llx\n", s.c_str(), rate, mode,
                            static_cast<unsigned long long>(run(s, rate, mode, frames, raw_dir)));
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
