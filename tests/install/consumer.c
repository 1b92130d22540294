/* A plain C program that uses the installed library through its public
 * header only. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ovu.h>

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
    if (size != 1060 || vad != memory || OvuVad_Config(vad, &config) != 0) return 1;
    for (i = 0; i < 60; ++i) {
        if (OvuVad_Run(vad, frame) != 0) return 2;
    }
    if (OvuVad_Free(vad) != 0) return 3;
    puts("consumer ok");
    return 0;
}
