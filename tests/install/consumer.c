/* A plain C program that uses the installed library through its public
 * header only. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ovu.h>

/* Takes a VAD and then a beamformer through init, config and free in malloc'd buffers, running
   only the VAD on audio; exit codes 1 to 5 tell which stage failed. */
int main(void) {
    uint32_t size = OvuVad_GetBufferSize();
    void* memory = malloc(size);
    VadInitParam init = {128, 1, 16000};
    VadConfigParam config = {10, VAD_SENSITIVITY_MIDDLE};
    int16_t frame[128];
    void* vad;
    int i;

    memset(frame, 0, sizeof frame);
    vad = OvuVad_Init(memory, &init);
    /* The handle must be the caller's own buffer, and any size but 1060 fails. */
    if (size != 1060 || vad != memory || OvuVad_Config(vad, &config) != 0) return 1;
    /* 60 frames of 128 zero samples make 7680, 0.48 s at 16000 Hz. */
    for (i = 0; i < 60; ++i) {
        if (OvuVad_Run(vad, frame) != 0) return 2;
    }
    if (OvuVad_Free(vad) != 0) return 3;

    {
        BfInitParam bf_init = {128, 16000, 5, 4};
        BfConfigParam bf_config = {20, -60, 10, 1, 0.7f, 0};
        uint32_t bytes = OvuBf_GetBufferSize();
        void* buffer = malloc(bytes);
        void* bf = OvuBf_Init(buffer, &bf_init);
        if (bf != buffer || OvuBf_Config(bf, &bf_config) != BF_OK) return 4;
        if (OvuBf_Free(bf) != BF_OK) return 5;
        /* The caller still owns the buffer after OvuBf_Free, so it is released last. */
        free(buffer);
    }
    puts("consumer ok");
    return 0;
}
