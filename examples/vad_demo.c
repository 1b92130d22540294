/* Runs the standalone voice activity detector over a generated 16 kHz
 * recording: noise, then phrases of voiced "syllables" (a pitch with its
 * overtones under a smooth envelope) at three levels, with pauses. Prints
 * where the tone is, what the detector reports, and the speech segments. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ovu.h>

#define RATE 16000
#define FRAME 128
#define SECONDS 14
#define FRAMES (SECONDS * RATE / FRAME)
#define FRAMES_PER_MARK 5 /* one timeline mark per 40 ms */

struct phrase {
    double start_s, length_s, peak_dbfs, pitch_hz;
};

/* Three phrases, loud, medium and faint; the faint one lies below the
 * level this detector reacts to. */
static const struct phrase phrases[] = {
    {1.5, 1.6, -6.0, 180.0},
    {5.5, 1.6, -12.0, 220.0},
    {10.0, 1.6, -24.0, 200.0},
};
#define PHRASES (sizeof phrases / sizeof phrases[0])

static double tone_at(double t) {
    double v = 0.0;
    size_t p;
    for (p = 0; p < PHRASES; ++p) {
        const struct phrase* ph = &phrases[p];
        double u = t - ph->start_s, syllable, envelope, amp;
        int h;
        if (u < 0.0 || u >= ph->length_s) continue;
        /* Syllables of 0.2 s, each a raised-cosine swell. */
        syllable = fmod(u, 0.2) / 0.2;
        envelope = 0.5 - 0.5 * cos(2.0 * M_PI * syllable);
        amp = 32767.0 * pow(10.0, ph->peak_dbfs / 20.0) / 2.28;
        for (h = 1; h <= 5; ++h) v += amp * envelope * sin(2.0 * M_PI * ph->pitch_hz * h * t) / h;
    }
    return v;
}

int main(void) {
    static int16_t samples[FRAMES * FRAME];
    static int decisions[FRAMES];
    static char tone_line[FRAMES / FRAMES_PER_MARK + 1], vad_line[FRAMES / FRAMES_PER_MARK + 1];
    VadInitParam init = {FRAME, 1, RATE};
    VadConfigParam config = {100, VAD_SENSITIVITY_MIDDLE};
    unsigned seed = 12345;
    void* vad;
    int f, i, in_speech = 0, segment_start = 0;

    for (i = 0; i < FRAMES * FRAME; ++i) {
        double noise;
        seed = seed * 1664525u + 1013904223u;
        noise = ((double)(seed >> 8) / 16777216.0 - 0.5) * 60.0; /* about -60 dBFS */
        samples[i] = (int16_t)lrint(tone_at((double)i / RATE) + noise);
    }

    printf("ovu voice activity detector, %d frames of %d samples at %d Hz\n", FRAMES, FRAME, RATE);
    vad = OvuVad_Init(malloc(OvuVad_GetBufferSize()), &init);
    if (vad == NULL || OvuVad_Config(vad, &config) != 0) return 1;

    for (f = 0; f < FRAMES; ++f) decisions[f] = OvuVad_Run(vad, samples + f * FRAME);

    for (i = 0; i < FRAMES / FRAMES_PER_MARK; ++i) {
        int voiced = 0, reported = 0, k;
        for (k = 0; k < FRAMES_PER_MARK; ++k) {
            int frame = i * FRAMES_PER_MARK + k;
            voiced |= tone_at((frame * FRAME + FRAME / 2) / (double)RATE) != 0.0;
            reported |= decisions[frame] == 1;
        }
        tone_line[i] = voiced ? '#' : '.';
        vad_line[i] = reported ? 'S' : '.';
    }
    printf("\ntimeline, one mark per %d ms:\n", FRAMES_PER_MARK * FRAME * 1000 / RATE);
    printf("  tone:   %s\n  speech: %s\n", tone_line, vad_line);

    printf("\nphrases in the recording:\n");
    for (i = 0; i < (int)PHRASES; ++i) {
        printf("  %5.2f s to %5.2f s, peak %5.1f dBFS\n", phrases[i].start_s,
               phrases[i].start_s + phrases[i].length_s, phrases[i].peak_dbfs);
    }
    printf("speech reported (the decision follows a %d-frame window):\n", (int)config.delay_frame);
    for (f = 0; f <= FRAMES; ++f) {
        int now = f < FRAMES && decisions[f] == 1;
        if (now && !in_speech) segment_start = f;
        if (!now && in_speech) {
            printf("  %5.2f s to %5.2f s\n", segment_start * FRAME / (double)RATE,
                   f * FRAME / (double)RATE);
        }
        in_speech = now;
    }
    return OvuVad_Free(vad) == 0 ? 0 : 1;
}
