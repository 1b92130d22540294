/* A program as a user writes it, against the shared library: it sets a
 * handle up in its own memory, runs a few seconds of frames and checks that
 * they came out and that its own floating-point mode is as it left it. Run
 * on each processor the library is meant for (under qemu on a cross
 * build), it shows that the library's processor check and its floating-point
 * guard work there. Exit status 0 when all holds; one line per fault. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <ovu.h>

/* The floating-point mode: on 64-bit ARM FPCR (the flags are in FPSR), on
 * 32-bit ARM the mode bits of FPSCR. A process starts with subnormals kept
 * (flush-to-zero off), and the library must not change that for it. */
static uint64_t fp_mode(void) {
#if defined(__aarch64__)
    uint64_t fpcr;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    return fpcr;
#elif defined(__arm__) && defined(__VFP_FP__) && !defined(__SOFTFP__)
    /* The mode bits (AHP, DN, FZ, RMode), not the flags the arithmetic sets. */
    uint32_t fpscr;
    __asm__ volatile("vmrs %0, fpscr" : "=r"(fpscr));
    return fpscr & 0x07C00000u;
#else
    return 0;
#endif
}

int main(void) {
    const uint32_t size = OvuBf_GetBufferSize();
    void* buffer = malloc(size);
    BfInitParam init = {128, 16000, 5, 4};
    BfConfigParam config = {20, -60, 10, 0, 1.0f, 0};
    int16_t input[512], output[128];
    const int32_t values[3] = {-32768, -32768, -32768};
    uint32_t seed = 1;
    double energy = 0.0;
    int faults = 0, frame, t, m;
    const uint64_t mode = fp_mode();
    const uint64_t kFlushToZero = 1u << 24; /* FZ, in FPSCR and FPCR alike */

    if (mode & kFlushToZero) {
        fprintf(stderr, "startup_check: the process started with flush-to-zero set (by a library it loaded)\n");
        ++faults;
    }
    if (buffer == NULL || OvuBf_Init(buffer, &init) != buffer) {
        fprintf(stderr, "startup_check: OvuBf_Init failed\n");
        return 1;
    }
    if (OvuBf_Config(buffer, &config) != BF_OK || OvuBf_Setshape(buffer, BF_GEOMETRY_LINEAR) != BF_OK) {
        fprintf(stderr, "startup_check: configuration refused\n");
        return 1;
    }
    /* Three seconds of a 500 Hz tone from the look direction in noise. */
    for (frame = 0; frame < 375; ++frame) {
        for (t = 0; t < 128; ++t) {
            const double tone = 6000.0 * sin(2.0 * M_PI * 500.0 * (frame * 128 + t) / 16000.0);
            for (m = 0; m < 4; ++m) {
                seed = seed * 1664525u + 1013904223u;
                input[4 * t + m] = (int16_t)(tone + (double)((int32_t)(seed >> 20) - 2048));
            }
        }
        if (OvuBf_Run(buffer, input, output, values) != BF_OK) {
            fprintf(stderr, "startup_check: OvuBf_Run refused frame %d\n", frame);
            return 1;
        }
        if (frame >= 250) {
            for (t = 0; t < 128; ++t) energy += (double)output[t] * output[t];
        }
    }
    if (!(energy > 0.0)) {
        fprintf(stderr, "startup_check: the output is silent\n");
        ++faults;
    }
    if (fp_mode() != mode) {
        fprintf(stderr, "startup_check: the floating-point mode changed from %#llx to %#llx\n",
                (unsigned long long)mode, (unsigned long long)fp_mode());
        ++faults;
    }
    OvuBf_Free(buffer);
    free(buffer);
    return faults == 0 ? 0 : 1;
}
