// An independent double-precision model of the whole frame path of
// OvuBf_Run, written from the equations of the processing chain: the
// windowed analysis of the four microphones, the per-microphone noise
// trackers and the noise covariance (sliding window or exponential average),
// the MVDR weight solve, the beam, its synthesis to 16-bit samples, the
// seven suppressor stages, the final synthesis, the final gain and the
// output rounding.
//
// It shares no code with the library: its own transform, its own complex
// solve, its own E1. Only the public header is used, for the records. The
// library's single-precision rounding is not modelled; its four-lane power
// approximation is, because the gains carry its error (up to a few percent)
// by design.
//
// Not modelled: the voice activity detector (its decision is an input of
// run(); the caller takes it from the public detector API fed with
// microphone 0); the suppressor's second minimum, over noise-like bins only,
// which no later stage reads; and the guards of a tracked microphone noise
// power of exactly zero, which the scenes never reach.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include "ovu.h"

namespace ovu_ref {

using cplx = std::complex<double>;
inline constexpr int kBins = 257;
inline constexpr int kMics = 4;
inline constexpr int kSlots = 24;

using Matrix4 = std::array<cplx, 16>;  // row by row
using PerBin = std::array<double, kBins>;

// In-place transform of a power-of-two length: forward (kernel
// e^(-j2pi kt/n)) for sign -1, inverse without the 1/n for sign +1.
void fft(std::vector<cplx>& a, int sign);

struct RefSetup {
    BfInitParam init;
    BfConfigParam config;
    uint32_t geometry;  // 0 linear, 1 half circle
};

class FrameReference {
public:
    explicit FrameReference(const RefSetup& setup);

    // One frame of 512 interleaved samples and the frame's speech decision.
    // Returns false on a silent frame, which leaves output unwritten.
    bool run(const int16_t* input, int16_t* output, int speech);

private:
    void analyse_mics();
    void update_noise_covariance();
    void compute_weights();
    void suppress();
    void estimate_snr(bool with_power);
    void absence_probability();
    void apply_gain();

    // Configuration.
    double fs_, sound_speed_, output_gain_, noise_scale_;
    bool sliding_, vad_enable_;
    std::array<double, kMics> pos_x_{}, pos_y_{};
    double frame_band_lo_, frame_band_hi_, speech_band_lo_, speech_band_hi_;

    // Framing.
    std::array<double, 512> window_{};
    double window_norm_;
    std::array<std::array<double, 512>, kMics> mic_history_{};
    std::array<double, 512> ns_history_{}, beam_overlap_{}, output_overlap_{};
    std::array<std::array<cplx, kMics>, kBins> mic_spectrum_{};

    // Spatial filter.
    std::array<std::array<double, kMics>, kBins> noise_psd_{}, spp_{}, snr_memory_{};
    std::vector<Matrix4> cov_;  // kBins
    std::vector<std::vector<Matrix4>> cov_history_;  // kSlots x kBins
    std::array<std::array<cplx, kMics>, kBins> weights_{};  // conj of w
    int64_t adapt_count_ = 0;
    int history_slot_ = 0, history_count_ = 0;
    bool history_full_ = false;

    // Suppressor.
    std::array<cplx, kBins> ns_in_{}, ns_out_{};
    PerBin power_{}, post_snr_{}, prio_snr_{}, v_{}, noise_power_{}, prio_memory_{};
    PerBin smoothed_{}, min_{}, window_min_{};
    PerBin presence_hat_{}, avg_noise_{};
    std::array<PerBin, 8> min_store_{};  // window minima, oldest first
    PerBin snr_avg_{}, absence_{};
    double frame_snr_ = 0, frame_snr_peak_ = 0;
    int window_counter_ = 0;
};

}  // namespace ovu_ref
