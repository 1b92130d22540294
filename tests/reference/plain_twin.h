// The plain twin's entry points that the accuracy tests call (see
// plain_twin_names.h): built only beside fast paths (OVU_PLAIN_TWIN).
#pragma once

#include <cstdint>

#include "ovu.h"

#if defined(OVU_PLAIN_TWIN)
extern "C" {
uint32_t OvuPlainTwinBf_GetBufferSize(void);
void* OvuPlainTwinBf_Init(void* working_buffer, const BfInitParam* init_param);
uint32_t OvuPlainTwinBf_Config(void* handle, BfConfigParam* config);
uint32_t OvuPlainTwinBf_Setshape(void* handle, uint32_t array_geometry);
uint32_t OvuPlainTwinBf_Run(void* handle, const int16_t* input, int16_t* output, const int32_t* values);
}
#endif
