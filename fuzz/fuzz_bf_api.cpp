// The beamformer's entry points called in any order with any arguments the
// byte stream chooses (records are always valid pointers; handles may be
// garbage buffers). Checks: every status is 0 or a listed code; a refused
// call leaves the working buffer as it was and writes no output; nothing is
// written past the working buffer.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz_input.h"
#include "ovu.h"
#include "support/quiet.h"

namespace {

constexpr size_t kBufferBytes = 962304;
constexpr size_t kGuardBytes = 256;
constexpr uint8_t kGuard = 0xA5;

bool listed_status(uint32_t s) {
    return s == BF_OK || (s >= 0x10000301u && s <= 0x10000309u) || (s >= 0x10000310u && s <= 0x10000314u);
}

uint32_t pick_rate(FuzzInput& in) {
    static const uint32_t kRates[] = {8000, 16000, 32000, 48000, 44100, 0};
    const uint8_t b = in.byte();
    return b < 200 ? kRates[b % 6] : in.take<uint32_t>();
}

BfInitParam init_param(FuzzInput& in) {
    const uint8_t shape = in.byte();
    BfInitParam p{128, pick_rate(in), in.byte() % 50u, 4};
    if (shape & 1) p.point_number = in.take<uint32_t>();
    if (shape & 2) p.mic_number = in.take<uint32_t>();
    return p;
}

BfConfigParam config_param(FuzzInput& in) {
    BfConfigParam c{};
    c.temperature = in.take<uint32_t>() % 64;
    c.noise_gate_dbfs = in.take<int32_t>() % 200;
    c.noise_supression_mode = in.byte() % 40;
    c.noise_estimation = in.byte() % 3;
    const uint8_t gain = in.byte();
    c.output_gain = gain < 240 ? static_cast<float>(gain) / 100.0f : in.take<float>();
    c.vad_enable = in.byte() % 3;
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<float> storage((kBufferBytes + kGuardBytes) / sizeof(float));
    static std::vector<uint8_t> before(kBufferBytes);
    auto* buffer = reinterpret_cast<uint8_t*>(storage.data());
    std::memset(buffer, 0, kBufferBytes);
    std::memset(buffer + kBufferBytes, kGuard, kGuardBytes);
    ovu_fuzz::Quiet quiet;

    FuzzInput in(data, size);
    std::vector<int16_t> frame(512);
    int16_t output[128];
    const int32_t values[3] = {-32768, -32768, -32768};
    for (int op = 0; op < 64 && !in.empty(); ++op) {
        const uint8_t what = in.byte() % 9;
        std::memcpy(before.data(), buffer, kBufferBytes);
        uint32_t status = BF_OK;
        bool refused = false;
        switch (what) {
            case 0: {
                const BfInitParam p = init_param(in);
                OvuBf_Init(buffer, &p);
                break;
            }
            case 1: {
                const BfInitParam p = init_param(in);
                OvuBf_Reset(buffer, &p);
                break;
            }
            case 2: {
                BfConfigParam c = config_param(in);
                status = OvuBf_Config(buffer, &c);
                refused = status != BF_OK;
                break;
            }
            case 3: {
                BfConfigParam c{};
                status = OvuBf_Get_Config(buffer, &c);
                refused = status != BF_OK;
                break;
            }
            case 4:
                status = OvuBf_Setshape(buffer, in.byte() % 4);
                refused = status != BF_OK;
                break;
            case 5: {
                in.fill(frame.data(), frame.size() * sizeof(int16_t));
                std::memset(output, 0x5A, sizeof output);
                status = OvuBf_Run(buffer, frame.data(), output, values);
                refused = status != BF_OK;
                if (refused) {
                    for (int16_t s : output) FUZZ_CHECK(s == 0x5A5A);
                }
                break;
            }
            case 6:
                status = OvuBf_Free(buffer);
                break;
            case 7:
                // A garbage buffer: the fuzzer's bytes, never the valid mark.
                in.fill(buffer, 4096);
                std::memset(buffer + 76, 0, 4);
                break;
            case 8: {
                // Garbage floats (NaN, infinities, huge values) in the data
                // of a handle: histories, spectra, covariance, suppressor.
                const size_t offset = 80 + (in.take<uint32_t>() % (kBufferBytes - 80 - 11404 - 64)) / 4 * 4;
                const size_t span = 4 * (1 + in.byte() % 16);
                if (offset < 80 + 8192) in.fill(buffer + offset, span);
                break;
            }
        }
        FUZZ_CHECK(listed_status(status));
        if (refused) FUZZ_CHECK(std::memcmp(before.data(), buffer, kBufferBytes) == 0);
        for (size_t i = 0; i < kGuardBytes; ++i) FUZZ_CHECK(buffer[kBufferBytes + i] == kGuard);
    }
    return 0;
}
