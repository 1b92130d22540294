// What every 32-bit ARM assembly file of the kernels starts with: Thumb-2
// code for ARMv7-A with NEON, the function and endfunc macros, and the
// reciprocal of four lanes.
#include "kernels/arch.h"

#if OVU_ARM32_ASM
        .syntax unified
        .arch   armv7-a
        .fpu    neon
        .thumb
        .text

// A function the library calls, hidden from the shared object's exports.
.macro function name
        .global \name
        .hidden \name
        .type   \name, %function
        .thumb_func
        .align  2
\name:
.endm

.macro endfunc name
        .size   \name, . - \name
.endm

// r = 1 / x in each lane, within about two units in the last place: the
// reciprocal estimate (8 bits) refined by two Newton steps, as
// f4_reciprocal takes it; t is used in passing.
.macro reciprocal r, x, t
        vrecpe.f32  \r, \x
        vrecps.f32  \t, \x, \r
        vmul.f32    \r, \r, \t
        vrecps.f32  \t, \x, \r
        vmul.f32    \r, \r, \t
.endm
#endif
