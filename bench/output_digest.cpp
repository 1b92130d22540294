// A digest of the library's output over a set of runs, for checking that a
// change leaves every output sample as it was on a target (the digests of
// two builds are compared, not stored):
//
//   ovu_output_digest [SCENE...]
//
// For each scene (speech, speech-gated, white, bursts, start; all when none
// is named), each rate and each averaging mode, 300 frames through
// OvuBf_Run; prints one line per run, "scene rate mode digest", the digest
// a 64-bit FNV-1a hash of every output sample and of the final direction
// estimate. speech-gated runs the speech scene with the detector gating
// the adaptation and follow mode on (the direction stage and the
// non-adapting frames); start begins with 40 silent frames.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ovu.h"
#include "quiet_stdout.h"
#include "scenes.h"

namespace {

constexpr int kFrames = 300;
constexpr size_t kLoop = 1u << 15;  // samples per microphone of each scene's loop

struct Digest {
    uint64_t h = 1469598103934665603ull;
    void add(const void* p, size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    }
};

uint64_t run(const std::string& scene_name, uint32_t rate, uint32_t mode) {
    const bool gated = scene_name == "speech-gated";
    const bool start = scene_name == "start";
    const std::vector<int16_t> scene =
        ovu_bench::make_scene(gated ? "speech" : start ? "white" : scene_name, static_cast<int>(rate),
                              scene_name == "bursts" ? 2 * rate : kLoop);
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
    const int32_t values[3] = {-32768, -32768, -32768};
    size_t at = 0;
    for (int f = 0; f < kFrames; ++f) {
        for (size_t i = 0; i < 512; ++i) input[i] = scene[(4 * at + i) % (4 * samples)];
        // start: silence for 40 frames, then the white scene at a tenth.
        if (start) {
            for (auto& v : input) v = f < 40 ? 0 : static_cast<int16_t>(v / 10);
        }
        std::memset(output.data(), 0, output.size() * sizeof(int16_t));
        OvuBf_Run(h, input.data(), output.data(), values);
        d.add(output.data(), output.size() * sizeof(int16_t));
        at = (at + 128) % samples;
    }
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
    for (int i = 1; i < argc; ++i) scenes.emplace_back(argv[i]);
    const std::vector<std::string> known = {"speech", "speech-gated", "white", "bursts", "start"};
    if (scenes.empty()) scenes = known;
    for (const std::string& s : scenes) {
        bool found = false;
        for (const std::string& k : known) found = found || s == k;
        if (!found) {
            std::fprintf(stderr, "ovu_output_digest: unknown scene %s\n", s.c_str());
            return 2;
        }
    }
    for (const std::string& s : scenes) {
        for (const uint32_t rate : {8000u, 16000u, 32000u, 48000u}) {
            for (const uint32_t mode : {0u, 1u}) {
                std::printf("%s %u %u %016llx\n", s.c_str(), rate, mode,
                            static_cast<unsigned long long>(run(s, rate, mode)));
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
