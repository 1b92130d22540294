// The beamformer's entry points called in any order with any arguments the
// byte stream chooses (records are always valid pointers; handles may be
// garbage buffers, garbage floats inside a valid handle's state, or the
// buffer's address plus 1 to 7 bytes). Checks: every status is 0 or a
// listed code; a refused call, a refused reset included, leaves the working
// buffer as it was and writes no output; a misaligned handle is refused
// with BF_ERR_MISALIGNED by every call; nothing is written past the working
// buffer, the echo buffer or the dereverberation's buffer, which the
// stream attaches at any offset and size.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bf/bf_state.h"
#include "fuzz_input.h"
#include "ovu.h"
#include "support/quiet.h"

namespace {

using ovu::BfState;
using ovu::NsState;

constexpr size_t kBufferBytes = 962304;
constexpr size_t kGuardBytes = 256;
constexpr uint8_t kGuard = 0xA5;

bool listed_status(uint32_t s) {
    // The codes count like decimal numbers: 0x10000309 is followed by 0x10000310.
    return s == BF_OK || (s >= 0x10000301u && s <= 0x10000309u) || (s >= 0x10000310u && s <= 0x10000319u) ||
           (s >= 0x10000320u && s <= 0x10000329u) || (s >= 0x10000330u && s <= 0x10000339u) || s == 0x10000340u;
}

// The float data of the state, where garbage (NaN, infinities, huge values)
// may land: every field the frame path reads as samples, spectra,
// statistics or weights, from the sample histories to the steering vectors.
// Left out are the words the code trusts as the handle's structure: the
// configuration header, the transform's pointers and plan, the window
// position and counters, the suppressor's band edges and window counter,
// the state words and the built-in detector's record.
struct Region {
    size_t begin;
    size_t end;
};
// Field f of the stage record r, and the fields first to last of the
// suppressor's record.
#define OVU_FIELD(r, f)                                                       \
    {offsetof(BfState, r) + offsetof(decltype(BfState::r), f),               \
     offsetof(BfState, r) + offsetof(decltype(BfState::r), f) + sizeof(decltype(BfState::r)::f)}
#define OVU_NS_SPAN(first, last)                                   \
    {offsetof(BfState, ns) + offsetof(NsState, first),             \
     offsetof(BfState, ns) + offsetof(NsState, last) + sizeof(NsState::last)}
constexpr Region kFloatRegions[] = {
    OVU_FIELD(stft, mic_history),
    OVU_FIELD(fft, scratch),
    OVU_FIELD(scratch, work_frame),
    OVU_FIELD(scratch, mic_spectrum),
    OVU_FIELD(cov, noise_cov),
    OVU_FIELD(cov, cov_history),
    OVU_FIELD(scratch, beam_spectrum),
    OVU_FIELD(beam, weights),
    OVU_NS_SPAN(ns_history, frame_snr_peak),
    OVU_FIELD(scratch, ns),
    OVU_FIELD(stft, output_overlap),
    OVU_FIELD(stft, beam_overlap),
    OVU_FIELD(cov, noise_psd),
    OVU_FIELD(cov, spp_smoothed),
    OVU_FIELD(cov, snr_memory),
    OVU_FIELD(beam, steering),
};
#undef OVU_FIELD
#undef OVU_NS_SPAN

constexpr size_t float_words() {
    size_t n = 0;
    for (const Region& r : kFloatRegions) n += (r.end - r.begin) / 4;
    return n;
}
static_assert(float_words() * 4 > 900000, "the regions cover nearly all of the state");

// Offset of float word w of the regions, counted across them.
size_t float_offset(size_t w) {
    for (const Region& r : kFloatRegions) {
        const size_t words = (r.end - r.begin) / 4;
        if (w < words) return r.begin + 4 * w;
        w -= words;
    }
    return kFloatRegions[0].begin;
}

size_t region_end(size_t offset) {
    for (const Region& r : kFloatRegions) {
        if (offset >= r.begin && offset < r.end) return r.end;
    }
    return offset;
}

// A caller block the stream attaches (the echo canceller's, the
// dereverberation's): the largest any rate needs, guard bytes after it.
struct Block {
    std::vector<double> storage;
    size_t bytes;
    explicit Block(size_t n) : storage((n + kGuardBytes) / sizeof(double) + 1), bytes(n) {
        std::memset(storage.data(), kGuard, storage.size() * sizeof(double));
    }
    uint8_t* data() { return reinterpret_cast<uint8_t*>(storage.data()); }
    bool guard_intact() {
        for (size_t i = 0; i < kGuardBytes; ++i) {
            if (data()[bytes + i] != kGuard) return false;
        }
        return true;
    }
    // The block at the stream's offset (0 mostly, else 1 to 7 bytes on) and
    // a size from it (the whole block mostly, else any).
    void pick(FuzzInput& in, void*& at, uint32_t& size) {
        const uint8_t b = in.byte();
        const size_t offset = b < 224 ? 0 : 1 + b % 7;
        at = in.byte() % 16 == 0 ? nullptr : data() + offset;
        const uint8_t c = in.byte();
        size = c < 200 ? static_cast<uint32_t>(bytes - offset) : in.take<uint32_t>() % static_cast<uint32_t>(bytes - offset + 1);
    }
};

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
    static Block echo(OvuBf_GetEchoBufferSize(48000));
    static Block dereverb(OvuBf_GetDereverbBufferSize(48000, 8));
    auto* buffer = reinterpret_cast<uint8_t*>(storage.data());
    std::memset(buffer, 0, kBufferBytes);
    std::memset(buffer + kBufferBytes, kGuard, kGuardBytes);
    ovu_fuzz::Quiet quiet;

    FuzzInput in(data, size);
    std::vector<int16_t> frame(512);
    std::vector<int16_t> playback(128);
    int16_t output[128];
    const int32_t values[3] = {-32768, -32768, -32768};
    for (int op = 0; op < 64 && !in.empty(); ++op) {
        const uint8_t what = in.byte() % 11;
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
                refused = OvuBf_Reset(buffer, &p) == nullptr;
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
                // Up to 16 garbage floats anywhere in the float data of the
                // state (within one field group).
                const size_t offset = float_offset(in.take<uint32_t>() % float_words());
                const size_t span = 4 * (1 + in.byte() % 16);
                const size_t end = region_end(offset);
                in.fill(buffer + offset, offset + span < end ? span : end - offset);
                break;
            }
            case 9: {
                // The buffer's address 1 to 7 bytes on: refused before it is read.
                uint8_t* handle = buffer + 1 + in.byte() % 7;
                const BfInitParam p{128, 16000, 5, 4};
                BfConfigParam c{20, -40, 10, 1, 0.5f, 0};
                switch (in.byte() % 7) {
                    case 0:
                        FUZZ_CHECK(OvuBf_Init(handle, &p) == nullptr);
                        status = BF_ERR_MISALIGNED;
                        break;
                    case 1:
                        FUZZ_CHECK(OvuBf_Reset(handle, &p) == nullptr);
                        status = BF_ERR_MISALIGNED;
                        break;
                    case 2: status = OvuBf_Config(handle, &c); break;
                    case 3: status = OvuBf_Get_Config(handle, &c); break;
                    case 4: status = OvuBf_Setshape(handle, 0); break;
                    case 5:
                        std::memset(output, 0x5A, sizeof output);
                        status = OvuBf_Run(handle, frame.data(), output, values);
                        for (int16_t s : output) FUZZ_CHECK(s == 0x5A5A);
                        break;
                    default: status = OvuBf_Free(handle); break;
                }
                FUZZ_CHECK(status == BF_ERR_MISALIGNED);
                refused = true;
                break;
            }
            case 10: {
                // The calls added to the specified ones, with the fuzzer's
                // arguments: any float bits, positions, follow words.
                switch (in.byte() % 12) {
                    case 0: status = OvuBf_Setloading(buffer, in.take<float>()); break;
                    case 7: {
                        const float target = in.take<float>();
                        status = OvuBf_Setlevel(buffer, target, in.take<float>());
                        break;
                    }
                    case 8: {
                        void* at;
                        uint32_t bytes;
                        echo.pick(in, at, bytes);
                        status = OvuBf_SetEchoBuffer(buffer, at, bytes);
                        break;
                    }
                    case 9: {
                        in.fill(frame.data(), frame.size() * sizeof(int16_t));
                        in.fill(playback.data(), playback.size() * sizeof(int16_t));
                        std::memset(output, 0x5A, sizeof output);
                        status = OvuBf_Run_Playback(buffer, frame.data(), in.byte() % 16 == 0 ? nullptr : playback.data(),
                                                    output, values);
                        if (status != BF_OK) {
                            for (int16_t s : output) FUZZ_CHECK(s == 0x5A5A);
                        }
                        break;
                    }
                    case 10: {
                        int32_t delay = -1;
                        status = OvuBf_Get_EchoDelay(buffer, in.byte() % 8 == 0 ? nullptr : &delay);
                        FUZZ_CHECK(status == BF_OK ? delay >= 0 : delay == -1);
                        break;
                    }
                    case 11: {
                        void* at;
                        uint32_t bytes;
                        dereverb.pick(in, at, bytes);
                        status = OvuBf_Setdereverb(buffer, in.byte() % 10, at, bytes);
                        break;
                    }
                    case 5: status = OvuBf_Setreverb(buffer, in.byte() % 3); break;
                    case 6: {
                        float rt60 = -1.0f;
                        status = OvuBf_Get_Reverberation(buffer, in.byte() % 8 == 0 ? nullptr : &rt60);
                        FUZZ_CHECK(status == BF_OK ? rt60 > 0.0f && rt60 < 10.0f : rt60 == -1.0f);
                        break;
                    }
                    case 1: status = OvuBf_Setlook(buffer, in.take<float>()); break;
                    case 2: {
                        float xy[8];
                        for (float& v : xy) v = in.take<float>();
                        status = OvuBf_Setgeometry(buffer, in.byte() % 8 == 0 ? nullptr : xy);
                        break;
                    }
                    case 3:
                        status = in.byte() % 2 == 0 ? OvuBf_Setfollow(buffer, in.byte() % 3)
                                                    : OvuBf_Setdirection_mode(buffer, in.byte() % 3);
                        break;
                    default: {
                        float azimuth = -1.0f, confidence = -1.0f;
                        status = OvuBf_Get_Direction(buffer, &azimuth, &confidence);
                        if (status == BF_OK) {
                            FUZZ_CHECK(azimuth >= 0.0f && azimuth < 360.0f);
                            FUZZ_CHECK(confidence >= 0.0f && confidence <= 1.0f);
                        } else {
                            FUZZ_CHECK(azimuth == -1.0f && confidence == -1.0f);
                        }
                        break;
                    }
                }
                refused = status != BF_OK;
                break;
            }
        }
        FUZZ_CHECK(listed_status(status));
        if (refused) FUZZ_CHECK(std::memcmp(before.data(), buffer, kBufferBytes) == 0);
        for (size_t i = 0; i < kGuardBytes; ++i) FUZZ_CHECK(buffer[kBufferBytes + i] == kGuard);
        FUZZ_CHECK(echo.guard_intact() && dereverb.guard_intact());
    }
    return 0;
}
