// The detector's entry points in any order with any arguments the byte
// stream chooses. Checks: results are -1, 0 or 1 (a handle or NULL for
// init); nothing is written past the 1060-byte record; refusals change
// nothing.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz_input.h"
#include "ovu.h"
#include "support/quiet.h"

namespace {
constexpr size_t kStateBytes = 1060;
constexpr size_t kGuardBytes = 64;
constexpr uint8_t kGuard = 0x3C;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<uint32_t> storage((kStateBytes + kGuardBytes) / 4 + 1);
    auto* memory = reinterpret_cast<uint8_t*>(storage.data());
    std::memset(memory, 0, kStateBytes);
    std::memset(memory + kStateBytes, kGuard, kGuardBytes);
    ovu_fuzz::Quiet quiet;
    static std::vector<uint8_t> before(kStateBytes);

    FuzzInput in(data, size);
    uint32_t frame_length = 0, channels = 1;
    bool garbage = false;  // the record holds bytes no init wrote
    for (int op = 0; op < 128 && !in.empty(); ++op) {
        std::memcpy(before.data(), memory, kStateBytes);
        switch (in.byte() % 4) {
            case 0: {
                const uint8_t b = in.byte();
                VadInitParam p{b < 128 ? 128u : in.take<uint16_t>() % 300u, in.byte() % 5u, 16000};
                void* h = OvuVad_Init(memory, &p);
                FUZZ_CHECK(h == memory || h == nullptr);
                if (h != nullptr) {
                    frame_length = p.point_number;
                    channels = p.channel_number;
                    garbage = false;
                } else {
                    FUZZ_CHECK(std::memcmp(before.data(), memory, kStateBytes) == 0);
                }
                break;
            }
            case 1: {
                VadConfigParam c{in.byte() % 110u, in.byte() % 5u};
                const int32_t r = OvuVad_Config(memory, &c);
                FUZZ_CHECK(r == 0 || r == -1);
                if (r == -1) FUZZ_CHECK(std::memcmp(before.data(), memory, kStateBytes) == 0);
                break;
            }
            case 2: {
                // The caller's contract: a frame of the length given at init;
                // over garbage, the most any accepted record reads (2 x 256).
                const size_t samples = garbage ? 512 : (channels == 1 ? 1 : 2) * (frame_length > 0 ? frame_length : 1);
                std::vector<int16_t> frame(samples);
                in.fill(frame.data(), frame.size() * sizeof(int16_t));
                const int32_t r = OvuVad_Run(memory, frame.data());
                FUZZ_CHECK(r == 0 || r == 1 || r == -1);
                if (r == -1) FUZZ_CHECK(std::memcmp(before.data(), memory, kStateBytes) == 0);
                break;
            }
            case 3:
                // Garbage over the record, as a caller's stray write would leave it.
                in.fill(memory, in.byte() % kStateBytes);
                garbage = true;
                break;
        }
        for (size_t i = 0; i < kGuardBytes; ++i) FUZZ_CHECK(memory[kStateBytes + i] == kGuard);
    }
    return 0;
}
