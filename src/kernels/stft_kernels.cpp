// The short-time analysis' and synthesis' kernels: samples to floats and
// back, windows, the bins' scatter into rows. Every _lanes body takes the
// products and conversions of its _plain body, so the two are equal to the
// bit. The loops walk their rows by pointers moved on after each load or
// store, which GCC turns into post-incremented addressing.
#include "kernels/kernels.h"
#include "kernels/lanes.h"

namespace ovu::kernels {

// These kernels carry a hop of interleaved microphone samples to one float row per microphone,
// multiply rows by a window, regroup the microphones' spectra by bin, and overlap-add synthesis
// frames back into 16-bit output. Each step has a plain loop over single elements and a lanes body
// over vectors. The lanes bodies have no tail loop, so their lengths must divide evenly by the
// step. Nothing is kept here between calls: the overlap lives in the caller's accumulator, which
// overlap-add reads, shifts and refills.
void deinterleave_hop_plain(const int16_t* input, float* const to[kMics]) {
    for (int t = 0; t < kFrameSamples; ++t)
        for (int m = 0; m < kMics; ++m) to[m][t] = static_cast<float>(input[kMics * t + m]);
}

void deinterleave_hop_lanes(const int16_t* input, float* const to[kMics]) {
    static_assert(kMics == 4);
    // The entries of `to` are const, so the walk needs its own copies of the pointers.
    float* out[kMics] = {to[0], to[1], to[2], to[3]};
    for (int t = 0; t < kFrameSamples; t += 4) {
        F4 v[4];
        f4_load_s16_channels(input, v);
        // One round takes four instants of four channels, 16 input samples.
        input = walk(input, 4 * kMics);
#pragma GCC unroll 4
        for (int m = 0; m < kMics; ++m) {
            f4_store(out[m], v[m]);
            out[m] = walk(out[m], 4);
        }
    }
}

void first_microphone_plain(const int16_t* input, int16_t* mono) {
    for (int t = 0; t < kFrameSamples; ++t) mono[t] = input[kMics * t];
}

void first_microphone_lanes(const int16_t* input, int16_t* mono) {
    // Eight mono samples come from 32 interleaved ones: t = 8 reads from input + 32 and writes
    // from mono + 8.
    for (int t = 0; t < kFrameSamples; t += 8) s16_first_of_four(input + kMics * t, mono + t);
}

void hop_to_floats_plain(const int16_t* samples, float* to) {
    for (int t = 0; t < kFrameSamples; ++t) to[t] = static_cast<float>(samples[t]);
}

void hop_to_floats_lanes(const int16_t* samples, float* to) {
    for (int t = 0; t < kFrameSamples; t += 4) {
        f4_store(to, f4_load_s16(samples));
        samples = walk(samples, 4);
        to = walk(to, 4);
    }
}

void window_scaled_plain(const float* window, float scale, const float* from, float* to, int n) {
    // The grouping matters: window times scale is rounded first, and the lanes body must group the
    // same way to give equal bits.
    for (int i = 0; i < n; ++i) to[i] = (window[i] * scale) * from[i];
}

// n must be a multiple of 4, since whole vectors are loaded and stored: n = 6 would touch 8
// entries.
void window_scaled_lanes(const float* window, float scale, const float* from, float* to, int n) {
    if (scale == 1.0f) {
        // window[i] * 1 is window[i]: the product left out.
        for (int i = 0; i < n; i += 4) {
            f4_store(to, f4_load(window) * f4_load(from));
            window = walk(window, 4);
            from = walk(from, 4);
            to = walk(to, 4);
        }
        return;
    }
    const F4 s = f4_splat(scale);
    for (int i = 0; i < n; i += 4) {
        f4_store(to, (f4_load(window) * s) * f4_load(from));
        window = walk(window, 4);
        from = walk(from, 4);
        to = walk(to, 4);
    }
}

// Rows lie kFftSize apart, but only the first kFrameSamples of each are written; the rest of the
// row stays as it was.
void window_mics_hop_plain(const float* window, const float* from, float* to) {
    for (int m = 0; m < kMics; ++m)
        for (int i = 0; i < kFrameSamples; ++i) to[m * kFftSize + i] = window[i] * from[m * kFftSize + i];
}

void window_mics_hop_lanes(const float* window, const float* from, float* to) {
    // Each four entries of the window loaded once for the four rows, each
    // row through a pointer of its own.
    const float* in[kMics] = {from, from + kFftSize, from + 2 * kFftSize, from + 3 * kFftSize};
    float* out[kMics] = {to, to + kFftSize, to + 2 * kFftSize, to + 3 * kFftSize};
    for (int i = 0; i < kFrameSamples; i += 4) {
        const F4 w = f4_load(window);
        window = walk(window, 4);
#pragma GCC unroll 4
        for (int m = 0; m < kMics; ++m) {
            f4_store(out[m], w * f4_load(in[m]));
            in[m] = walk(in[m], 4);
            out[m] = walk(out[m], 4);
        }
    }
}

// The last bin, kBins - 1, is not copied, so `rows` needs only kBins - 1 rows.
void scatter_bins_plain(const Complex* const spectra[kMics], Complex (*rows)[kMics]) {
    for (int k = 0; k + 1 < kBins; ++k)
        for (int m = 0; m < kMics; ++m) rows[k][m] = spectra[m][k];
}

void scatter_bins_lanes(const Complex* const spectra[kMics], Complex (*rows)[kMics]) {
    // Two bins are taken per round, so an odd count would run past the last row.
    static_assert(kMics == 4 && (kBins - 1) % 2 == 0);
    const float* from[kMics] = {&spectra[0][0].re, &spectra[1][0].re, &spectra[2][0].re, &spectra[3][0].re};
    float* out = &rows[0][0].re;
    // Two bins of each microphone a vector, its low halves making the first
    // bin's row, its high halves the second's, stored in order.
    for (int k = 0; k + 1 < kBins; k += 2) {
        F4 v[kMics];
#pragma GCC unroll 4
        for (int m = 0; m < kMics; ++m) {
            v[m] = f4_load(from[m]);
            from[m] = walk(from[m], 4);
        }
#pragma GCC unroll 4
        for (int m = 0; m < kMics; ++m) {
            // With k = 0, this loop fills floats 0 to 7 with bin 0 of microphones 0 to 3, and the
            // next fills 8 to 15 with bin 1.
            f4_store_low(out, v[m]);
            out = walk(out, 2);
        }
#pragma GCC unroll 4
        for (int m = 0; m < kMics; ++m) {
            f4_store_high(out, v[m]);
            out = walk(out, 2);
        }
    }
}

namespace {

// The gain's case is fixed at compile time, so the loops carry no test for it.
template <bool kUnitGain>
void overlap_add_in_lanes(const float* frame, const float* window, float window_gain, float* acc, int16_t* output,
                          float output_gain) {
    const F4 wg = f4_splat(window_gain), og = f4_splat(output_gain);
    // Both pointers start at acc, but the first loop moves only `read`. From then on `write`
    // trails it by kFrameSamples, so the shift in place overwrites no entry still to be read.
    const float* read = acc;
    float* write = acc;
    const auto next = [&](const float*& p) {
        const F4 v = f4_load(p);
        p = walk(p, 4);
        return v;
    };
    // Each call moves window and frame on by four, so the calls must follow the sample order, `a`
    // before `b`.
    const auto next_windowed = [&] {
        const F4 w = next(window);
        return (kUnitGain ? w : w * wg) * next(frame);
    };
    for (int i = 0; i < kFrameSamples; i += 8) {
        const F4 a = next(read) + next_windowed();
        const F4 b = next(read) + next_windowed();
        f4_store_s16(output, a * og, b * og);
        output = walk(output, 8);
    }
    for (int i = kFrameSamples; i < kFftSize - kFrameSamples; i += 4) {
        f4_store(write, next(read) + next_windowed());
        write = walk(write, 4);
    }
    // No earlier frame reaches these samples, so they are set rather than added to. acc therefore
    // needs only kFftSize - kFrameSamples entries and is never read beyond them.
    for (int i = kFftSize - kFrameSamples; i < kFftSize; i += 4) {
        f4_store(write, next_windowed());
        write = walk(write, 4);
    }
}

}  // namespace

void overlap_add_plain(const float* frame, const float* window, float window_gain, float* acc, int16_t* output,
                       float output_gain) {
    const auto w = [&](int i) { return window_gain == 1.0f ? window[i] : window[i] * window_gain; };
    // This must run before acc is shifted. output_gain scales the finished sum only and does not
    // enter acc, so a later call may use another gain.
    for (int i = 0; i < kFrameSamples; ++i) output[i] = s16_of((acc[i] + w(i) * frame[i]) * output_gain);
    // Ascending order is needed: with 128-sample hops, i = 128 overwrites acc[0], already output,
    // and i = 256 would overwrite acc[128], read at i = 128.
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
