// Eight handles on eight threads at once: each thread's output equals the
// same input run alone. Built and run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ovu.h"
#include "support/lcg.h"

namespace {

constexpr int kThreads = 8;

int frames_per_thread() {
    // Ten thousand frames each by default; OVU_CONCURRENCY_FRAMES shortens it.
    const char* env = std::getenv("OVU_CONCURRENCY_FRAMES");
    return env != nullptr ? std::atoi(env) : 10000;
}

// Runs one handle over a seeded scene and returns a hash of every output.
uint64_t run_scene(uint32_t seed, int frames) {
    std::vector<float> buffer(OvuBf_GetBufferSize() / sizeof(float) + 1);
    const BfInitParam init{128, seed % 2 ? 16000u : 48000u, 5, 4};
    BfConfigParam config{20, -60, seed % 31, seed % 2, 0.7f, seed % 3 == 0 ? 1u : 0u};
    void* h = OvuBf_Init(buffer.data(), &init);
    if (h == nullptr || OvuBf_Config(h, &config) != BF_OK || OvuBf_Setshape(h, seed % 2) != BF_OK) return 0;
    std::vector<int16_t> frame(512), output(128);
    const int32_t values[3] = {-32768, -32768, -32768};
    uint64_t hash = 1469598103934665603ull;
    uint32_t s = seed;
    for (int f = 0; f < frames; ++f) {
        // Bursts and pauses, so the detector switches too.
        const int32_t amplitude = (f / 50) % 3 == 0 ? 200 : 12000;
        for (auto& x : frame) {
            ovu_test::lcg_step(s);
            x = static_cast<int16_t>(static_cast<int32_t>((s >> 16) % static_cast<uint32_t>(2 * amplitude + 1)) - amplitude);
        }
        if (OvuBf_Run(h, frame.data(), output.data(), values) != BF_OK) return 0;
        for (int16_t o : output) hash = (hash ^ static_cast<uint16_t>(o)) * 1099511628211ull;
    }
    OvuBf_Free(h);
    return hash;
}

// The runs alone, one after the other; OVU_CONCURRENCY_ALONE may give their
// hashes instead (the ThreadSanitizer job takes them from an uninstrumented
// build of the same code, which is many times faster), and
// OVU_CONCURRENCY_PRINT prints them.
std::vector<uint64_t> alone_runs(int frames) {
    std::vector<uint64_t> alone(kThreads);
    if (const char* given = std::getenv("OVU_CONCURRENCY_ALONE")) {
        std::istringstream in(given);
        for (uint64_t& h : alone) in >> std::hex >> h;
        return alone;
    }
    for (int t = 0; t < kThreads; ++t) alone[t] = run_scene(100 + t, frames);
    if (std::getenv("OVU_CONCURRENCY_PRINT") != nullptr) {
        for (uint64_t h : alone) std::printf("%llx ", static_cast<unsigned long long>(h));
        std::printf("\n");
    }
    return alone;
}

TEST(Concurrency, EightHandlesOnEightThreadsMatchTheirRunsAlone) {
    const int frames = frames_per_thread();
    std::vector<uint64_t> together(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] { together[t] = run_scene(100 + t, frames); });
    }
    for (auto& th : threads) th.join();
    const std::vector<uint64_t> alone = alone_runs(frames);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_NE(alone[t], 0u) << t;
        EXPECT_EQ(together[t], alone[t]) << "thread " << t;
    }
}

}  // namespace
