// Runs the library (through its public calls) and the double-precision
// reference on the same input, frame by frame, and measures how well their
// outputs agree.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ovu.h"
#include "reference/frame_reference.h"
#include "support/bf_fixture.h"
#include "support/capture_stdout.h"

namespace ovu_test {

// A standalone detector set up as the beamformer's own (128 samples, mono,
// a window of 100 frames, low sensitivity) and fed microphone 0: it gives
// the reference the speech decision of each frame.
class MicZeroDetector {
public:
    explicit MicZeroDetector(uint32_t rate) : memory_(OvuVad_GetBufferSize() / 4 + 1) {
        const VadInitParam init{128, 1, rate};
        const VadConfigParam config{100, VAD_SENSITIVITY_LOW};
        capture_stdout([&] {
            handle_ = OvuVad_Init(memory_.data(), &init);
            OvuVad_Config(handle_, &config);
        });
    }
    int next(const int16_t* interleaved) {
        int16_t mono[128];
        for (int t = 0; t < 128; ++t) mono[t] = interleaved[4 * t];
        return OvuVad_Run(handle_, mono);
    }

private:
    std::vector<uint32_t> memory_;
    void* handle_ = nullptr;
};

struct SideBySide {
    std::vector<int16_t> library, reference;  // 128 samples per frame, all frames
    std::vector<int> speech;  // the detector's decision of each frame
};

inline SideBySide run_side_by_side(const BfInitParam& init, const BfConfigParam& config, uint32_t geometry,
                                   const std::vector<int16_t>& input) {
    SideBySide out;
    BfRunner library(config, init, static_cast<int>(geometry));
    ovu_ref::FrameReference reference(ovu_ref::RefSetup{init, config, geometry});
    MicZeroDetector detector(init.sample_rate);
    const size_t frames = input.size() / 512;
    out.library.resize(frames * 128);
    out.reference.resize(frames * 128);
    for (size_t f = 0; f < frames; ++f) {
        const int16_t* frame = &input[f * 512];
        const int speech = detector.next(frame);
        out.speech.push_back(speech);
        if (library.run(frame) != BF_OK) break;
        std::copy(library.output.begin(), library.output.end(), out.library.begin() + static_cast<long>(f * 128));
        reference.run(frame, &out.reference[f * 128], speech);
    }
    return out;
}

// Power of a over the power of (a - b), in dB, over the samples [from, to).
inline double agreement_db(const int16_t* a, const int16_t* b, size_t from, size_t to) {
    double signal = 0, error = 0;
    for (size_t i = from; i < to; ++i) {
        signal += static_cast<double>(a[i]) * a[i];
        error += static_cast<double>(a[i] - b[i]) * (a[i] - b[i]);
    }
    return 10.0 * std::log10(signal / std::max(error, 1e-3));
}

}  // namespace ovu_test
