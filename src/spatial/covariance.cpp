#include "spatial/covariance.h"

#include <cmath>

#include "bf/bf_state.h"

namespace ovu {
namespace {

constexpr double kPrioriSnrSpeech = 31.6227766;         // a-priori SNR of speech presence, 15 dB
constexpr double kPrioriSnrSpeechPlusOne = 32.6227766;  // one plus it
constexpr double kPresenceOld = 0.9;                    // smoothing of the presence probability
constexpr double kPresenceNew = 0.1;
constexpr double kPresenceCap = 0.9;                    // probability held below certainty
constexpr double kNoiseOld = 0.8;                       // smoothing of the noise power
constexpr double kNoiseNew = 0.2;
constexpr double kSnrMemoryDecay = 0.98;                // decision-directed memory
constexpr double kSnrNewWeight = 0.02;
constexpr float kZeroTraceNorm = 0.000001f;             // stands in for a zero trace magnitude
constexpr double kCovOld = 0.9;                         // exponential mode: weight of the old R
constexpr double kCovNew = 0.1;
constexpr float kWindowUpdates = 24.0f;                 // sliding mode: updates in the mean

// Noise power floor. A microphone whose power is exactly zero would set the
// noise power to zero and every later ratio against it would divide by
// zero; far below any real spectrum's power, so it changes nothing else.
constexpr float kNoisePowerFloor = 1e-10f;

// Tracks microphone m of bin k and returns its noise component.
Complex track_microphone(BfState* state, int k, int m, int32_t n) {
    const Complex x = state->mic_spectrum[k][m];
    const float power = x.im * x.im + x.re * x.re;
    float& noise_psd = state->noise_psd[k][m];
    float& spp = state->spp_smoothed[k][m];
    float& snr_memory = state->snr_memory[k][m];

    float sigma2;
    double a;
    if (n == 0) {
        sigma2 = power;
        a = 0.0;
    } else {
        const float old_sigma2 = noise_psd;
        const float u = static_cast<float>(static_cast<double>(-power) * kPrioriSnrSpeech);
        const float w = static_cast<float>(static_cast<double>(old_sigma2) * kPrioriSnrSpeechPlusOne);
        const double e = std::exp(static_cast<double>(u / w));
        float p = static_cast<float>(1.0 / (1.0 + kPrioriSnrSpeechPlusOne * e));
        if (n == 1) {
            spp = p;
        } else {
            spp = static_cast<float>(kPresenceNew * static_cast<double>(p) +
                                     kPresenceOld * static_cast<double>(spp));
        }
        if (static_cast<double>(spp) > kPresenceCap && static_cast<double>(p) > kPresenceCap) {
            p = static_cast<float>(kPresenceCap);
        }
        const float q = 1.0f - p;
        const float expected = old_sigma2 * p + power * q;
        sigma2 = static_cast<float>(kNoiseOld * static_cast<double>(old_sigma2) +
                                    kNoiseNew * static_cast<double>(expected));
        a = kSnrMemoryDecay * static_cast<double>(snr_memory);
    }
    if (!(sigma2 >= kNoisePowerFloor)) sigma2 = kNoisePowerFloor;
    noise_psd = sigma2;

    // Decision-directed a-priori SNR and the Wiener-type gain.
    const float gamma = power / sigma2;
    if (gamma - 1.0f > 0.0f) a = a + static_cast<double>(gamma - 1.0f) * kSnrNewWeight;
    const float xi = static_cast<float>(a);
    const float gain = xi / (xi + 1.0f);
    snr_memory = (gain * gain * power) / sigma2;

    const float noise_part = 1.0f - gain;
    return {noise_part * x.re, noise_part * x.im};
}

}  // namespace

void bf_update_noise_covariance(BfState* state) {
    const int32_t n = state->adapt_count;
    const int slot = state->history_slot;
    const bool sliding = state->noise_estimation != 0;
    const bool window_full = state->history_full == 1;

    for (int k = 0; k < kBins; ++k) {
        Complex v[kMics];
        for (int m = 0; m < kMics; ++m) v[m] = track_microphone(state, k, m, n);

        // C = v v^H and its trace.
        CMat4 c;
        for (int i = 0; i < kMics; ++i) {
            for (int j = 0; j < kMics; ++j) {
                c.e[i * kMics + j] = {v[i].re * v[j].re + v[i].im * v[j].im,
                                      v[i].im * v[j].re - v[i].re * v[j].im};
            }
        }
        Complex t = {0.0f, 0.0f};
        for (int i = 0; i < kMics; ++i) {
            t.re += c.e[i * kMics + i].re;
            t.im += c.e[i * kMics + i].im;
        }
        float norm = t.im * t.im + t.re * t.re;
        if (norm == 0.0f) norm = kZeroTraceNorm;

        // Phi = C / trace, then into the average.
        CMat4& r = state->noise_cov[k];
        CMat4* h = sliding ? &state->cov_history[slot][k] : nullptr;
        for (int e = 0; e < kMics * kMics; ++e) {
            const Complex phi = {(c.e[e].re * t.re + c.e[e].im * t.im) / norm,
                                 (c.e[e].im * t.re - c.e[e].re * t.im) / norm};
            Complex& re = r.e[e];
            if (sliding) {
                re.re += phi.re / kWindowUpdates;
                re.im += phi.im / kWindowUpdates;
                if (window_full) {
                    re.re -= h->e[e].re / kWindowUpdates;
                    re.im -= h->e[e].im / kWindowUpdates;
                }
                h->e[e] = phi;
            } else {
                re.re = static_cast<float>(kCovNew * static_cast<double>(phi.re) +
                                           kCovOld * static_cast<double>(re.re));
                re.im = static_cast<float>(kCovNew * static_cast<double>(phi.im) +
                                           kCovOld * static_cast<double>(re.im));
            }
        }
    }
}

}  // namespace ovu
