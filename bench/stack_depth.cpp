// Stack high-water mark of OvuBf_Run (and of OvuVad_Run): the calls run on a
// thread whose stack was painted with a pattern; the deepest byte that no
// longer holds it marks the use.
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ovu.h"

namespace {

constexpr size_t kStackBytes = 1 << 20;
constexpr uint8_t kPaint = 0xA7;

struct Job {
    bool beamformer;
    size_t used = 0;
};

void* run_frames(void* arg) {
    auto* job = static_cast<Job*>(arg);
    static std::vector<float> buffer(962304 / sizeof(float) + 1);
    static std::vector<uint8_t> vad(1060);
    std::vector<int16_t> input(512), output(128);
    const int32_t values[3] = {-32768, -32768, -32768};
    uint32_t seed = 5;
    if (job->beamformer) {
        const BfInitParam init{128, 16000, 5, 4};
        BfConfigParam config{20, -60, 15, 1, 0.7f, 0};
        void* h = OvuBf_Init(buffer.data(), &init);
        OvuBf_Config(h, &config);
        OvuBf_Setshape(h, BF_GEOMETRY_HALF_CIRCLE);
        for (int f = 0; f < 300; ++f) {
            for (auto& s : input) {
                seed = seed * 1664525u + 1013904223u;
                s = static_cast<int16_t>(static_cast<int32_t>(seed >> 18) - 8192);
            }
            OvuBf_Run(h, input.data(), output.data(), values);
        }
    } else {
        const VadInitParam init{128, 1, 16000};
        const VadConfigParam config{100, VAD_SENSITIVITY_HIGH};
        void* h = OvuVad_Init(vad.data(), &init);
        OvuVad_Config(h, &config);
        for (int f = 0; f < 300; ++f) OvuVad_Run(h, input.data());
    }
    return nullptr;
}

size_t measure(bool beamformer) {
    static std::vector<uint8_t> stack(kStackBytes);
    std::memset(stack.data(), kPaint, stack.size());
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack.data(), stack.size());
    Job job{beamformer};
    pthread_t thread;
    pthread_create(&thread, &attr, run_frames, &job);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    size_t untouched = 0;
    while (untouched < stack.size() && stack[untouched] == kPaint) ++untouched;
    return stack.size() - untouched;
}

}  // namespace

int main() {
    // Both figures include the test thread's own frames (its vectors are on
    // the heap) and the C library's printf on the set-up calls.
    const size_t bf = measure(true);
    const size_t vad = measure(false);
    std::fprintf(stderr, "stack high-water mark: beamformer thread %zu bytes, detector thread %zu bytes\n", bf, vad);
    return 0;
}
