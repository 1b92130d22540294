// The short-time analysis' and synthesis' kernels: samples to floats and
// back, windows, the bins' scatter into rows. Every _lanes body takes the
// products and conversions of its _plain body, so the two are equal to the
// bit. The loops walk their rows by pointers moved on after each load or
// store, which GCC turns into post-incremented addressing.
#include "kernels/kernels.h"
#include "kernels/lanes.h"

namespace ovu::kernels {

void deinterleave_hop_plain(const int16_t* input, float* const to[kMics]) {
    for (int t = 0; t < kFrameSamples; ++t)
        for (int m = 0; m < kMics; ++m) to[m][t] = static_cast<float>(input[kMics * t + m]);
}

void deinterleave_hop_lanes(const int16_t* input, float* const to[kMics]) {
    static_assert(kMics == 4);
    float* out[kMics] = {to[0], to[1], to[2], to[3]};
    for (int t = 0; t < kFrameSamples; t += 4) {
        F4 v[4];
        f4_load_s16_channels(input, v);
        input += 4 * kMics;
        for (int m = 0; m < kMics; ++m) {
            f4_store(out[m], v[m]);
            out[m] += 4;
        }
    }
}

void first_microphone_plain(const int16_t* input, int16_t* mono) {
    for (int t = 0; t < kFrameSamples; ++t) mono[t] = input[kMics * t];
}

void first_microphone_lanes(const int16_t* input, int16_t* mono) {
    for (int t = 0; t < kFrameSamples; t += 8) s16_first_of_four(input + kMics * t, mono + t);
}

void hop_to_floats_plain(const int16_t* samples, float* to) {
    for (int t = 0; t < kFrameSamples; ++t) to[t] = static_cast<float>(samples[t]);
}

void hop_to_floats_lanes(const int16_t* samples, float* to) {
    for (int t = 0; t < kFrameSamples; t += 4) {
        f4_store(to, f4_load_s16(samples));
        samples += 4;
        to += 4;
    }
}

void window_scaled_plain(const float* window, float scale, const float* from, float* to, int n) {
    for (int i = 0; i < n; ++i) to[i] = (window[i] * scale) * from[i];
}

void window_scaled_lanes(const float* window, float scale, const float* from, float* to, int n) {
    if (scale == 1.0f) {
        // window[i] * 1 is window[i]: the product left out.
        for (int i = 0; i < n; i += 4) {
            f4_store(to, f4_load(window) * f4_load(from));
            window += 4;
            from += 4;
            to += 4;
        }
        return;
    }
    const F4 s = f4_splat(scale);
    for (int i = 0; i < n; i += 4) {
        f4_store(to, (f4_load(window) * s) * f4_load(from));
        window += 4;
        from += 4;
        to += 4;
    }
}

void window_mics_hop_plain(const float* window, const float* from, float* to) {
    for (int m = 0; m < kMics; ++m)
        for (int i = 0; i < kFrameSamples; ++i) to[m * kFftSize + i] = window[i] * from[m * kFftSize + i];
}

void window_mics_hop_lanes(const float* window, const float* from, float* to) {
    // Each four entries of the window loaded once for the four rows.
    for (int i = 0; i < kFrameSamples; i += 4) {
        const F4 w = f4_load(window + i);
        for (int m = 0; m < kMics; ++m) f4_store(to + m * kFftSize + i, w * f4_load(from + m * kFftSize + i));
    }
}

void scatter_bins_plain(const Complex* const spectra[kMics], Complex (*rows)[kMics]) {
    for (int k = 0; k + 1 < kBins; ++k)
        for (int m = 0; m < kMics; ++m) rows[k][m] = spectra[m][k];
}

void scatter_bins_lanes(const Complex* const spectra[kMics], Complex (*rows)[kMics]) {
    static_assert((kBins - 1) % 4 == 0);
    const float* from[kMics] = {&spectra[0][0].re, &spectra[1][0].re, &spectra[2][0].re, &spectra[3][0].re};
    float* out = &rows[0][0].re;
    // Four bins of each microphone, two bins a vector; each bin's row made
    // of the halves of the four vectors that hold it.
    for (int k = 0; k + 1 < kBins; k += 4) {
        F4 lo[kMics], hi[kMics];
        for (int m = 0; m < kMics; ++m) {
            lo[m] = f4_load(from[m]);
            hi[m] = f4_load(from[m] + 4);
            from[m] += 8;
        }
        const F4 half[8] = {lo[0], lo[1], lo[2], lo[3], hi[0], hi[1], hi[2], hi[3]};
        for (int b = 0; b < 8; b += 4) {
            // Bins 2 b' and 2 b' + 1 of the pair of groups: the low halves,
            // then the high halves.
            f4_store(out, f4_shuffle<0, 1, 4, 5>(half[b], half[b + 1]));
            f4_store(out + 4, f4_shuffle<0, 1, 4, 5>(half[b + 2], half[b + 3]));
            f4_store(out + 8, f4_shuffle<2, 3, 6, 7>(half[b], half[b + 1]));
            f4_store(out + 12, f4_shuffle<2, 3, 6, 7>(half[b + 2], half[b + 3]));
            out += 16;
        }
    }
}

namespace {

// w(i) s(i) of the synthesis, four at a time.
template <bool kUnitGain>
[[gnu::always_inline]] inline F4 windowed(const float* window, F4 gain, const float* frame) {
    const F4 w = kUnitGain ? f4_load(window) : f4_load(window) * gain;
    return w * f4_load(frame);
}

template <bool kUnitGain>
void overlap_add_in_lanes(const float* frame, const float* window, float window_gain, float* acc, int16_t* output,
                          float output_gain) {
    const F4 wg = f4_splat(window_gain), og = f4_splat(output_gain);
    const float* read = acc;
    float* write = acc;
    for (int i = 0; i < kFrameSamples; i += 8) {
        const F4 a = f4_load(read) + windowed<kUnitGain>(window, wg, frame);
        const F4 b = f4_load(read + 4) + windowed<kUnitGain>(window + 4, wg, frame + 4);
        f4_store_s16(output, a * og, b * og);
        read += 8;
        window += 8;
        frame += 8;
        output += 8;
    }
    for (int i = kFrameSamples; i < kFftSize - kFrameSamples; i += 4) {
        f4_store(write, f4_load(read) + windowed<kUnitGain>(window, wg, frame));
        read += 4;
        write += 4;
        window += 4;
        frame += 4;
    }
    for (int i = kFftSize - kFrameSamples; i < kFftSize; i += 4) {
        f4_store(write, windowed<kUnitGain>(window, wg, frame));
        write += 4;
        window += 4;
        frame += 4;
    }
}

}  // namespace

void overlap_add_plain(const float* frame, const float* window, float window_gain, float* acc, int16_t* output,
                       float output_gain) {
    const auto w = [&](int i) { return window_gain == 1.0f ? window[i] : window[i] * window_gain; };
    for (int i = 0; i < kFrameSamples; ++i) output[i] = s16_of((acc[i] + w(i) * frame[i]) * output_gain);
    for (int i = kFrameSamples; i < kFftSize - kFrameSamples; ++i) acc[i - kFrameSamples] = acc[i] + w(i) * frame[i];
    for (int i = kFftSize - kFrameSamples; i < kFftSize; ++i) acc[i - kFrameSamples] = w(i) * frame[i];
}

void overlap_add_lanes(const float* frame, const float* window, float window_gain, float* acc, int16_t* output,
                       float output_gain) {
    if (window_gain == 1.0f) {
        overlap_add_in_lanes<true>(frame, window, window_gain, acc, output, output_gain);
    } else {
        overlap_add_in_lanes<false>(frame, window, window_gain, acc, output, output_gain);
    }
}

}  // namespace ovu::kernels
