// The fast covariance update's trackers and averaging on 32-bit ARM, the
// operations of covariance_kernels.cpp's track_lanes_fast (updates after
// the first) and average_group_fast in the same order (a multiply-
// accumulate is the product rounded, then the sum, as the two operations
// of the lanes' code), so the same values to the bit. Register-bound work
// whose intrinsics GCC spills: 1.5 times the instructions (see
// docs/architecture.md).
#include "kernels/arm/asm.S"

#if OVU_ARM32_ASM

// ----- the trackers -----
//
// For every bin: the weights stay in q6, q7 (lanes of two vectors, taken
// by multiplications by one lane), 1.0 in q13, the exponential's floor and
// rounding constant in q4, q5, the cap and the noise power floor in q14,
// q15; the bin's microphones, power and old noise power in q0-q3, and its
// other values in q8-q12. The exponential's coefficients come in pairs,
// each into the two registers the Horner steps before it left free, and the
// last load takes the walk through them back to its start for the next bin.

        at      .req r1         // the constants (ArmTrackerConstants)
        re      .req r2         // the noise's real parts, bin by bin
        x       .req r3         // the microphones' spectra
        psd     .req r4         // noise power
        spp     .req r5         // smoothed presence probability
        mem     .req r6         // SNR memory
        inv     .req r7         // 1 / noise power
        im      .req r8         // the noise's imaginary parts
        back    .req r9         // -64: from the third pair back to the first

// The constants: q6 weights_a, q7 weights_b, q4 the exponential's floor,
// q5 its rounding constant, q14 the cap, q15 the noise power floor, q13 1;
// `at` left at the coefficients.
.macro track_constants
        vld1.32     {d12-d15}, [at]!
        vld1.32     {d8-d11}, [at]!
        vld1.32     {d28-d31}, [at]!
        vmov.f32    q13, #1.0
.endm

// The trackers of one bin; every row moves on by one bin.
.macro track_bin
        vld2.32     {d0-d3}, [x]!               // q0 x_re, q1 x_im
        vld1.32     {d6-d7}, [psd]              // q3 old sigma2
        vld1.32     {d16-d17}, [inv]            // q8 1 / old sigma2
        vmul.f32    q2, q1, q1
        vmla.f32    q2, q0, q0                  // q2 power
        vmul.f32    q9, q2, d12[0]
        vmul.f32    q9, q9, q8                  // q9 l
        // (K + 1) 2^l
        vmax.f32    q9, q9, q4
        vadd.f32    q12, q9, q5
        vsub.f32    q8, q12, q5
        vsub.f32    q8, q9, q8                  // q8 f
        vshl.i32    q12, q12, #23               // q12 n in the exponent
        vld1.32     {d20-d23}, [at]!
        vmla.f32    q11, q10, q8
        vld1.32     {d18-d21}, [at]!
        vmla.f32    q10, q11, q8
        vmla.f32    q9, q10, q8
        vld1.32     {d20-d23}, [at], back
        vmla.f32    q11, q9, q8
        vmla.f32    q10, q11, q8
        vadd.i32    q10, q10, q12
        vadd.f32    q8, q10, q13
        // The new presence probability and the smoothed one.
        reciprocal  q9, q8, q10                 // q9 p_new
        vld1.32     {d20-d21}, [spp]
        vmul.f32    q11, q9, d13[0]
        vmla.f32    q11, q10, d13[1]            // q11 spp
        vst1.32     {d22-d23}, [spp]!
        vcgt.s32    q12, q11, q14
        vmin.f32    q10, q9, q14
        vbsl        q12, q10, q9                // q12 p
        // The noise power.
        vsub.f32    q9, q13, q12
        vmul.f32    q11, q3, q12
        vmla.f32    q11, q2, q9                 // q11 expected
        vmul.f32    q12, q3, d14[0]
        vmla.f32    q12, q11, d14[1]
        vmax.f32    q12, q12, q15               // q12 sigma2
        vst1.32     {d24-d25}, [psd]!
        vld1.32     {d22-d23}, [mem]
        vmul.f32    q11, q11, d15[0]            // q11 the old SNR part
        reciprocal  q9, q12, q10                // q9 1 / sigma2
        vst1.32     {d18-d19}, [inv]!
        // The SNR, the gain and 1 - G.
        vmul.f32    q3, q2, q9                  // q3 gamma
        vmax.f32    q10, q3, q13
        vsub.f32    q10, q10, q13
        vmla.f32    q11, q10, d15[1]            // q11 xi
        vadd.f32    q10, q11, q13
        reciprocal  q12, q10, q9                // q12 1 - G
        vmul.f32    q9, q11, q12
        vmul.f32    q9, q9, q9
        vmul.f32    q9, q9, q3
        vst1.32     {d18-d19}, [mem]!
        vmul.f32    q0, q12, q0
        vmul.f32    q1, q12, q1
        vst1.32     {d0-d1}, [re]!
        vst1.32     {d2-d3}, [im]!
.endm

// Four bins, one group: its rows (real parts, then imaginary parts 64
// bytes on), and the rows moved on to the next group's.
.macro track_group
        track_bin
        track_bin
        track_bin
        track_bin
        add         re, re, #64
        add         im, im, #64
.endm

// The walk's pointers in and out: TrackerWalk {x, np, sp, rp, iv} at r0.
.macro track_enter
        push        {r4-r9, lr}
        vpush       {d8-d15}
        ldm         r0, {x, psd, spp, mem, inv}
        add         im, re, #64
        mov         back, #-64
        track_constants
.endm
.macro track_leave
        stm         r0, {x, psd, spp, mem, inv}
        vpop        {d8-d15}
        pop         {r4-r9, pc}
.endm

// void ovu_arm_track_groups(TrackerWalk* walk, const ArmTrackerConstants*
// constants, float* rows): the trackers of the next sixteen bins (four
// groups) into rows (32 floats a group), the walk moved on past them.
function ovu_arm_track_groups
        track_enter
        track_group
        track_group
        track_group
        track_group
        track_leave
endfunc ovu_arm_track_groups

// void ovu_arm_track_last_bin(TrackerWalk* walk, const ArmTrackerConstants*
// constants, float* rows): the trackers of the last bin, its noise stored
// for every bin of a group's rows (the last group is that bin in every
// lane).
function ovu_arm_track_last_bin
        track_enter
        track_bin
        vst1.32     {d0-d1}, [re]!
        vst1.32     {d2-d3}, [im]!
        vst1.32     {d0-d1}, [re]!
        vst1.32     {d2-d3}, [im]!
        vst1.32     {d0-d1}, [re]
        vst1.32     {d2-d3}, [im]
        track_leave
endfunc ovu_arm_track_last_bin

        .unreq  at
        .unreq  re
        .unreq  x
        .unreq  psd
        .unreq  spp
        .unreq  mem
        .unreq  inv
        .unreq  im
        .unreq  back

// ----- the averaging -----
//
// One group's noise comes in rows: re[4 l + m] and im[4 l + m] the parts of
// microphone m of the group's bin l (the imaginary parts 64 bytes on).
// Phi's block is formed in q8-q11, R's and the history's blocks pass
// through q12-q15 and q8-q11, the weight is in q3. Between the blocks the
// registers hold what the entries still need, each s_j formed in the place
// of v_j once v_j's last entry is made: s_0 in q0, q4 for the whole group,
// v_1 then s_1 in q1, q5, v_2 then s_2 in q2, q6, the scale in q7. Only v_3
// does not fit beside them: it goes to work (its real parts, then its
// imaginary parts) and is loaded back for block 2 and again for block 3.

        rows    .req r0
        r       .req r1         // R's lanes of the group
        h       .req r2         // the window slot's lanes of the group
        work    .req r3         // 32 bytes: v_3
        work_im .req r12
        back    .req r4         // -32: a block's second half back to its first
        weight  .req r5         // 0.1 or 1/24, as bits

.macro avg_head
        vld4.32     {d0,d2,d4,d6}, [rows]!
        vld4.32     {d1,d3,d5,d7}, [rows]!
        vld4.32     {d8,d10,d12,d14}, [rows]!
        vld4.32     {d9,d11,d13,d15}, [rows]
        vmul.f32    q8, q0, q0
        vmla.f32    q8, q4, q4
        vmul.f32    q9, q1, q1
        vmla.f32    q9, q5, q5
        vmul.f32    q10, q2, q2
        vmla.f32    q10, q6, q6
        vmul.f32    q11, q3, q3
        vmla.f32    q11, q7, q7                 // q8-q11 the powers
        vst1.32     {d6-d7}, [work]
        vst1.32     {d14-d15}, [work_im]        // v_3
        vadd.f32    q12, q8, q9
        vadd.f32    q13, q10, q11
        vadd.f32    q12, q12, q13               // the trace
        vcgt.f32    q13, q12, #0                // 0 < trace
        reciprocal  q14, q12, q15
        vand        q7, q13, q14                // the scale
        vmul.f32    q0, q0, q7
        vmul.f32    q4, q4, q7                  // s_0
        // block 0: the diagonal
        vmul.f32    q8, q8, q7
        vmul.f32    q9, q9, q7
        vmul.f32    q10, q10, q7
        vmul.f32    q11, q11, q7
        vdup.32     q3, weight
.endm

// Entry (i, j) below the diagonal into two vectors of Phi from v_i's parts
// in vre, vim and s_j's in sre, sim.
.macro avg_entry re, im, vre, vim, sre, sim
        vmul.f32    \re, \vre, \sre
        vmla.f32    \re, \vim, \sim
        vmul.f32    \im, \vim, \sre
        vmls.f32    \im, \vre, \sim
.endm
// s_j in v_j's place.
.macro avg_scale re, im
        vmul.f32    \re, \re, q7
        vmul.f32    \im, \im, q7
.endm
// v_3 back from work into q12, q13.
.macro avg_v3
        vld1.32     {d24-d27}, [work]
.endm
.macro avg_blocks tail
        \tail
        avg_entry   q8, q9, q1, q5, q0, q4
        avg_scale   q1, q5
        avg_entry   q10, q11, q2, q6, q0, q4
        \tail
        avg_entry   q8, q9, q2, q6, q1, q5
        avg_scale   q2, q6
        avg_v3
        avg_entry   q10, q11, q12, q13, q0, q4
        \tail
        avg_v3
        avg_entry   q8, q9, q12, q13, q1, q5
        avg_entry   q10, q11, q12, q13, q2, q6
        \tail
.endm

// R's and the history's blocks loaded with their pointers taken back to
// the block's start, then stored with the pointers moved on; R through
// q12-q15 where Phi stays in q8-q11 for the history.
.macro avg_load_r
        vld4.32     {d24,d26,d28,d30}, [r]!
        vld4.32     {d25,d27,d29,d31}, [r], back
.endm
.macro avg_store_r
        vst4.32     {d24,d26,d28,d30}, [r]!
        vst4.32     {d25,d27,d29,d31}, [r]!
.endm
// R + 0.1 (Phi - R).
.macro avg_tail_exponential
        avg_load_r
        vsub.f32    q8, q8, q12
        vmla.f32    q12, q8, q3
        vsub.f32    q9, q9, q13
        vmla.f32    q13, q9, q3
        vsub.f32    q10, q10, q14
        vmla.f32    q14, q10, q3
        vsub.f32    q11, q11, q15
        vmla.f32    q15, q11, q3
        avg_store_r
.endm
// R + Phi / 24, and Phi into the history.
.macro avg_tail_filling
        avg_load_r
        vmla.f32    q12, q8, q3
        vmla.f32    q13, q9, q3
        vmla.f32    q14, q10, q3
        vmla.f32    q15, q11, q3
        avg_store_r
        vst4.32     {d16,d18,d20,d22}, [h]!
        vst4.32     {d17,d19,d21,d23}, [h]!
.endm
// R + (Phi - the oldest) / 24, and Phi in the oldest's place: the
// difference formed in the oldest's registers and Phi stored before R is
// loaded into Phi's.
.macro avg_tail_full
        vld4.32     {d24,d26,d28,d30}, [h]!
        vld4.32     {d25,d27,d29,d31}, [h], back
        vsub.f32    q12, q8, q12
        vsub.f32    q13, q9, q13
        vsub.f32    q14, q10, q14
        vsub.f32    q15, q11, q15
        vst4.32     {d16,d18,d20,d22}, [h]!
        vst4.32     {d17,d19,d21,d23}, [h]!
        vld4.32     {d16,d18,d20,d22}, [r]!
        vld4.32     {d17,d19,d21,d23}, [r], back
        vmla.f32    q8, q12, q3
        vmla.f32    q9, q13, q3
        vmla.f32    q10, q14, q3
        vmla.f32    q11, q15, q3
        vst4.32     {d16,d18,d20,d22}, [r]!
        vst4.32     {d17,d19,d21,d23}, [r]!
.endm

// void ovu_arm_average_<mode>(const float* rows, float* r, float* h,
// float* work, uint32_t weight): one group's averaging into R at r (and
// the history at h), weight 0.1 (the exponential average) or 1/24 (the
// sliding window) as its bits.
.macro average_function name, tail
function \name
        push        {r4, r5, lr}
        vpush       {d8-d15}
        ldr         weight, [sp, #76]
        add         work_im, work, #16
        mov         back, #-32
        avg_head
        avg_blocks  \tail
        vpop        {d8-d15}
        pop         {r4, r5, pc}
endfunc \name
.endm

        average_function ovu_arm_average_exponential, avg_tail_exponential
        average_function ovu_arm_average_filling, avg_tail_filling
        average_function ovu_arm_average_full, avg_tail_full

#endif

        .section .note.GNU-stack, "", %progbits
