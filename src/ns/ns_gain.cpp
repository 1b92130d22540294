// Stage 7: the speech-absence probability from the averaged a-priori SNR,
// then the log-spectral-amplitude gain under speech-presence uncertainty
// and its application to the spectrum.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kernels/gain_constants.h"
#include "kernels/kernels.h"
#include "ns/ns.h"
#include "ns/ns_math.h"

namespace ovu {
namespace {

using namespace kernels::gain_constants;

// Speech-absence probability (the constants it shares with its kernels in
// kernels/gain_constants.h).
constexpr float kLevelFullDb = -5.0f;              // at or above: presence factor 1
constexpr float kPeakMinDb = 0.0f, kPeakMaxDb = 10.0f;
constexpr float kSilentFrameDb = -100.0f;          // level of a frame SNR that is not positive
constexpr float kSpeechBandThreshold = 0.25f;

// The Hann window of length 31 normalised to unit sum:
// (1 + cos(pi m / 16)) / 32 for m = -15..15, rounded to float; tap 31 is 0.
constexpr int kWideTaps = 31;
constexpr int kWidePad = 31;
constexpr float kWideKernel[kWideTaps + 1] = {
    0.00060046f, 0.0023787646f, 0.0052665747f, 0.0091529135f, 0.01388843f, 0.019291142f,
    0.025153428f, 0.03125f, 0.03734657f, 0.043208856f, 0.04861157f, 0.05334709f,
    0.057233427f, 0.060121235f, 0.06189954f, 0.0625f, 0.06189954f, 0.060121235f,
    0.057233427f, 0.05334709f, 0.04861157f, 0.043208856f, 0.03734657f, 0.03125f,
    0.025153428f, 0.019291142f, 0.01388843f, 0.0091529135f, 0.0052665747f, 0.0023787646f,
    0.00060046f, 0.0f};

// Presence factor of a level in dB: 0.005 up to -10 dB, 1 from -5 dB, a
// linear ramp between.
float presence_factor(float level_db) {
    if (level_db <= kLevelFloorDb) return kFactorMin;
    if (level_db < kLevelFullDb) {
        const float u = (level_db - kLevelFloorDb) / kRampWidthDb;
        return static_cast<float>(kFactorMinRamp + kFactorSlope * static_cast<double>(u));
    }
    return 1.0f;
}

// 31-tap smoothing of zeta across bins through the wide work area.
void wide_smooth(NsScratch* frame, const float* x, float* y) {
    static_assert((kWideTaps + 1) / 2 + kBins + kWideTaps - 2 + 5 < kNsWideSmoothInput,
                  "the fixed-tap convolution's reads past its inputs stay in the zero padding");
    smooth_through(frame->wide_smooth_in, kNsWideSmoothInput, kWidePad, frame->wide_smooth_out, kNsWideSmoothOutput, x,
                   kWideKernel, kWideTaps, y);
}

// Frame factor from the frame's level against the remembered peak.
float frame_factor(NsState* ns, float level_db, float frame_snr, float previous_snr) {
    if (level_db <= kLevelFloorDb) return kFactorMin;
    if (frame_snr - previous_snr > 0.0f) {
        ns->frame_snr_peak = level_db <= kPeakMinDb ? kPeakMinDb : (level_db >= kPeakMaxDb ? kPeakMaxDb : level_db);
        return 1.0f;
    }
    const float peak = ns->frame_snr_peak;
    if (level_db >= peak - kRampWidthDb) return 1.0f;
    if (level_db <= peak + kLevelFloorDb) return kFactorMin;
    const float u = (level_db - peak + 10.0f) / kRampWidthDb;
    return static_cast<float>(kFactorMinRamp + kFactorSlope * static_cast<double>(u));
}

// The speech-presence probability p of bin k, e^-v given: 0 where the
// absence probability q is 0.9 or more.
float presence_of_bin(const NsScratch* frame, int k, float e_term) {
    const float q = frame->absence[k];
    if (!(static_cast<double>(q) < kPresenceMaxAbsence)) return 0.0f;
    const float r = q / (1.0f - q);
    const float w = (frame->prio_snr[k] + 1.0f) * r;
    return 1.0f / (1.0f + w * e_term);
}

// Mean of zeta over the frame band (1-based edges).
float frame_band_mean(const NsState* ns, const float* zeta) {
    const float lo = ns->frame_band_lo - 1.0f;
    const float hi = ns->frame_band_hi;
    float sum = 0.0f;
    for (int i = static_cast<int>(lo); static_cast<float>(i) < hi && i < kBins; ++i) sum += zeta[i];
    return sum / (hi - lo);
}

// Speech band: when the local factors are mostly low there, all of it is
// treated as absent.
void clear_speech_band_when_absent(const NsState* ns, NsScratch* frame) {
    const float n = ns->speech_band_lo + ns->speech_band_hi - 1.0f;
    float band_sum = 0.0f;
    for (int i = 2; static_cast<float>(i) < n && i < kBins; ++i) band_sum += frame->p_local[i];
    if (band_sum / (n - 2.0f) < kSpeechBandThreshold) {
        for (int i = static_cast<int>(ns->speech_band_lo - 1.0f); static_cast<float>(i) < ns->speech_band_hi && i < kBins; ++i) {
            frame->p_local[i] = kFactorMin;
        }
    }
}

// G = G_H1^p * G_min^(1 - p), each factor at least 1e-6, clamped to
// [1e-6, 1]; eta = gamma * G_H1^2 for the next frame; X = G * Y. The
// loops are short next to the power functions they follow.
void combine_and_apply_gain(NsState* ns, NsScratch* frame) {
    float* floor_gain = frame->work[0];
    float* absent = frame->work[1];
    float* factor = frame->work[2];
    float with_speech[kBins];
    vec_fill(floor_gain, kBins, kGainFloor);
    vec_pow(frame->gain_h1, frame->presence, with_speech, kBins);
    for (int k = 0; k < kBins; ++k) {
        if (with_speech[k] < kGainMin) with_speech[k] = kGainMin;
        absent[k] = 1.0f - frame->presence[k];
    }
    vec_pow(floor_gain, absent, factor, kBins);
    for (int k = 0; k < kBins; ++k) {
        if (factor[k] < kGainMin) factor[k] = kGainMin;
    }
    // The two lowest bins are not combined: they keep the smallest gain.
    frame->gain[0] = kGainMin;
    frame->gain[1] = kGainMin;
    for (int k = 2; k < kBins; ++k) frame->gain[k] = with_speech[k] * factor[k];

    // eta = gamma * G_H1^2 for the next frame's a-priori SNR.
    float* exponent = frame->work[1];
    float* squared = frame->work[2];
    vec_fill(exponent, kBins, kEtaExponent);
    vec_pow(frame->gain_h1, exponent, squared, kBins);
    for (int k = 0; k < kBins; ++k) ns->prio_memory[k] = frame->post_snr[k] * squared[k];

    for (int k = 0; k < kBins; ++k) {
        float g = frame->gain[k];
        g = g < kGainMax ? g : kGainMax;
        g = g > kGainMin ? g : kGainMin;
        frame->gain[k] = g;
        ns->ns_output_spectrum[k] = {g * ns->ns_input_spectrum[k].re, g * ns->ns_input_spectrum[k].im};
    }
}

// The bins i >= first with (float)i < edge (edge finite), up to kBins: the
// end of the band loops above.
int band_end(float edge, int first) {
    int end = static_cast<int>(std::ceil(std::min(edge, static_cast<float>(kBins))));
    return std::max(end, first);
}

}  // namespace

void ns_speech_absence(NsState* ns, NsScratch* frame) {
    if constexpr (!kFastPaths) {
        ns_speech_absence_plain(ns, frame);
        return;
    }
    // zeta in single precision, then one pass for the local smoothing, the
    // floors and the presence factors of both smoothed SNRs; the band edges
    // as whole bin counts once, not compared bin by bin, and zeta over the
    // frame band and the speech band's factors summed in four lanes. The
    // levels in dB are not kept: only the factors are read after this stage.
    const kernels::NsRows r = ns_rows(ns, frame);
    kernels::zeta_average_fast(r);
    const float* zeta = ns->prio_snr_avg;
    wide_smooth(frame, zeta, frame->global_snr);

    const float previous_snr = ns->frame_snr;
    {
        const float lo = ns->frame_band_lo - 1.0f;
        const float hi = ns->frame_band_hi;
        const int first = static_cast<int>(lo);
        ns->frame_snr = kernels::band_sum_fast(zeta, first, band_end(hi, first)) / (hi - lo);
    }
    kernels::absence_factors_fast(r);
    const float frame_level = ns->frame_snr > 0.0f
                                  ? static_cast<float>(10.0 * std::log10(static_cast<double>(ns->frame_snr)))
                                  : kSilentFrameDb;

    // Speech band: mostly low local factors there clear all of it.
    {
        const float n = ns->speech_band_lo + ns->speech_band_hi - 1.0f;
        const float band_sum = kernels::band_sum_fast(frame->p_local, 2, band_end(n, 2));
        if (band_sum / (n - 2.0f) < kSpeechBandThreshold) {
            const int first = static_cast<int>(ns->speech_band_lo - 1.0f);
            for (int b = first, stop = band_end(ns->speech_band_hi, first); b < stop; ++b) frame->p_local[b] = kFactorMin;
        }
    }
    kernels::absence_fast(r, frame_factor(ns, frame_level, ns->frame_snr, previous_snr));
}

void ns_spectral_gain(NsState* ns, NsScratch* frame) {
    if constexpr (!kFastPaths) {
        ns_spectral_gain_plain(ns, frame);
        return;
    }
    // The SNRs refreshed with the ratio xi / (1 + xi) they give (kept in a
    // work row) and G_H1 with the E1 factor from its polynomial (no E1, no
    // list of the bins that need it); the presence probability; then the
    // combination and application with the coarse powers; bin 256 through
    // the same steps as a group of copies of itself.
    const kernels::NsRows r = ns_rows(ns, frame);
    kernels::gain_h1_fast(r, frame->work[0]);
    kernels::gain_presence_fast(r);
    kernels::gain_combine_fast(r);
    kernels::gain_last_bin_fast(r);
}

// ----- one bin at a time: the reference of the two halves above -----

void ns_speech_absence_plain(NsState* ns, NsScratch* frame) {
    for (int k = 0; k < kBins; ++k) {
        ns->prio_snr_avg[k] = static_cast<float>(kZetaOld * static_cast<double>(ns->prio_snr_avg[k]) +
                                                 kZetaNew * static_cast<double>(frame->prio_snr[k]));
    }
    const float* zeta = ns->prio_snr_avg;
    for (int k = 0; k < kBins; ++k) {
        const float below = k > 0 ? zeta[k - 1] : 0.0f;
        const float above = k < kBins - 1 ? zeta[k + 1] : 0.0f;
        frame->local_snr[k] = (0.25f * below + 0.5f * zeta[k]) + 0.25f * above;
    }
    wide_smooth(frame, zeta, frame->global_snr);

    const float previous_snr = ns->frame_snr;
    ns->frame_snr = frame_band_mean(ns, zeta);

    for (int k = 0; k < kBins; ++k) {
        if (frame->local_snr[k] < 0.0f) frame->local_snr[k] = kSmoothFloor;
        if (frame->global_snr[k] < 0.0f) frame->global_snr[k] = kSmoothFloor;
    }
    vec_log10(frame->local_snr, frame->local_level, kBins);
    vec_log10(frame->global_snr, frame->global_level, kBins);
    for (int k = 0; k < kBins; ++k) {
        frame->local_level[k] = 10.0f * frame->local_level[k];
        frame->global_level[k] = 10.0f * frame->global_level[k];
    }
    const float frame_level = ns->frame_snr > 0.0f
                                  ? static_cast<float>(10.0 * std::log10(static_cast<double>(ns->frame_snr)))
                                  : kSilentFrameDb;

    // Every bin's factor is set; a level that is not a number keeps 1.
    for (int k = 0; k < kBins; ++k) {
        frame->p_local[k] = presence_factor(frame->local_level[k]);
        frame->p_global[k] = presence_factor(frame->global_level[k]);
    }

    clear_speech_band_when_absent(ns, frame);

    const float p_frame = frame_factor(ns, frame_level, ns->frame_snr, previous_snr);
    for (int k = 0; k < kBins; ++k) {
        const float q = 1.0f - (frame->p_global[k] * frame->p_local[k]) * p_frame;
        frame->absence[k] = q < kAbsenceMax ? q : kAbsenceMax;
    }
}

void ns_spectral_gain_plain(NsState* ns, NsScratch* frame) {
    ns_refresh_snr(ns, frame);

    float* neg_v = frame->work[0];
    float* e_term = frame->work[1];
    for (int k = 0; k < kBins; ++k) neg_v[k] = -frame->v_term[k];
    vec_exp(neg_v, e_term, kBins);

    for (int k = 0; k < kBins; ++k) {
        float g_h1 = 1.0f;
        const float xi = frame->prio_snr[k];
        const float v = frame->v_term[k];
        frame->presence[k] = presence_of_bin(frame, k, e_term[k]);
        if (v > kExpintMaxV) {
            g_h1 = xi / (xi + 1.0f);
        } else if (v > 0.0f) {
            const float y = 0.5f * expint_e1(v);
            g_h1 = static_cast<float>(static_cast<double>(xi / (xi + 1.0f)) * std::exp(static_cast<double>(y)));
        }
        frame->gain_h1[k] = g_h1;
    }

    combine_and_apply_gain(ns, frame);
}

void ns_compute_gain(NsState* ns, NsScratch* frame) {
    ns_speech_absence(ns, frame);
    ns_spectral_gain(ns, frame);
}

}  // namespace ovu
