// Included first into every source of the plain twin: the library's own
// sources built once more with the plain reference paths beside a fast
// build, for the accuracy tests to run both on the same input in one
// program. Its namespace and its entry points take other names, so that the
// two copies do not meet at link time; nothing else differs.
#pragma once

#undef OVU_FAST_PATHS
#define OVU_FAST_PATHS 0

#define ovu ovu_plain_twin

#define OvuBf_GetBufferSize OvuPlainTwinBf_GetBufferSize
#define OvuBf_Init OvuPlainTwinBf_Init
#define OvuBf_Reset OvuPlainTwinBf_Reset
#define OvuBf_Free OvuPlainTwinBf_Free
#define OvuBf_Config OvuPlainTwinBf_Config
#define OvuBf_Get_Config OvuPlainTwinBf_Get_Config
#define OvuBf_Setshape OvuPlainTwinBf_Setshape
#define OvuBf_Setloading OvuPlainTwinBf_Setloading
#define OvuBf_Setlook OvuPlainTwinBf_Setlook
#define OvuBf_Setgeometry OvuPlainTwinBf_Setgeometry
#define OvuBf_Get_Direction OvuPlainTwinBf_Get_Direction
#define OvuBf_Setfollow OvuPlainTwinBf_Setfollow
#define OvuBf_Setlevel OvuPlainTwinBf_Setlevel
#define OvuBf_GetEchoBufferSize OvuPlainTwinBf_GetEchoBufferSize
#define OvuBf_SetEchoBuffer OvuPlainTwinBf_SetEchoBuffer
#define OvuBf_Get_EchoDelay OvuPlainTwinBf_Get_EchoDelay
#define OvuBf_Run_Playback OvuPlainTwinBf_Run_Playback
#define OvuBf_Run OvuPlainTwinBf_Run
#define OvuVad_GetBufferSize OvuPlainTwinVad_GetBufferSize
#define OvuVad_Init OvuPlainTwinVad_Init
#define OvuVad_Config OvuPlainTwinVad_Config
#define OvuVad_Run OvuPlainTwinVad_Run
#define OvuVad_Free OvuPlainTwinVad_Free
#define OvuVad_Setfloor OvuPlainTwinVad_Setfloor
#define OvuLog_Setsink OvuPlainTwinLog_Setsink
