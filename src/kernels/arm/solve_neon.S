// The fast weight solve's factorisation, substitutions and weights on
// 32-bit ARM, for one group of four bins: solve_kernels.cpp's
// ldl_solve_fast and the weights as solve_group_fast forms them where
// every bin of the four is sound, with the registers allocated by hand: the
// same operations in the same order, so the same results to the bit. Row
// by row; L_21, L_31 and L_32 stay in registers throughout, L's first
// column and the reciprocals go to work by multiple stores and come back
// by multiple loads, and the steering vectors are read twice (for the
// forward substitution and for q) instead of being held. Register-bound
// work whose intrinsics GCC spills: 1.6 times the instructions (see
// docs/architecture.md).
//
// uint32_t ovu_arm_solve_group(const float* r, const float* d,
//                              ArmSolveWork* w, float* weights)
//
// r: the group of R's lanes (the covariance's lane layout); d: the four
// conjugated steering vectors in the beam state's layout; w: the work area
// (L's first column at 0, the reciprocals at 96, the pivots at 160, the
// pivot floor and FLT_MAX at 224, the loading at 256); weights: the four
// bins' rows. The weights are stored in any case; the result is all ones
// when every bin passed the solve's tests and zero otherwise. The tests
// are solve_group_fast's in other terms: the least and greatest pivot's
// bit patterns, q's with the greatest, and each weight finite as its
// product by zero is zero.
#include "kernels/arm/asm.S"

#if OVU_ARM32_ASM

        r       .req r0
        d       .req r1
        w       .req r2
        wt      .req r3
        t       .req r12
        p       .req r4
        sound   .req r5

function ovu_arm_solve_group
        push        {r4, r5, lr}
        vpush       {d8-d15}
        // Row 0: q4..q7 the loaded diagonal, q0 = 1 / D_0.
        vldr        d30, [w, #256]
        vldr        d31, [w, #264]
        vld4.32     {d8, d10, d12, d14}, [r]!
        vld4.32     {d9, d11, d13, d15}, [r]!
        vadd.f32    q4, q4, q15
        vadd.f32    q5, q5, q15
        vadd.f32    q6, q6, q15
        vadd.f32    q7, q7, q15
        reciprocal  q0, q4, q1
        // Row 1: q8, q9 = R_10, q10, q11 = R_20; q12, q13 = L_10; q1 = 1 / D_1.
        vld4.32     {d16, d18, d20, d22}, [r]!
        vld4.32     {d17, d19, d21, d23}, [r]!
        vmul.f32    q12, q8, q0
        vmul.f32    q13, q9, q0
        vmls.f32    q5, q12, q8
        vmls.f32    q5, q13, q9
        reciprocal  q1, q5, q2
        // Row 2: q14, q15 = L_20; L_10 and L_20 to work, D_0 and D_1 too.
        vmul.f32    q14, q10, q0
        vmul.f32    q15, q11, q0
        vstmia      w, {d24-d31}
        add         p, w, #160
        vstmia      p!, {d8-d11}
        // q2, q3 = R_21 becoming (L D)_21, q4, q5 = R_30; q8, q9 = L_21.
        vld4.32     {d4, d6, d8, d10}, [r]!
        vld4.32     {d5, d7, d9, d11}, [r]!
        vmls.f32    q2, q10, q12
        vmls.f32    q2, q11, q13
        vmls.f32    q3, q11, q12
        vmla.f32    q3, q10, q13
        vmul.f32    q8, q2, q1
        vmul.f32    q9, q3, q1
        vmls.f32    q6, q14, q10
        vmls.f32    q6, q15, q11
        vmls.f32    q6, q8, q2
        vmls.f32    q6, q9, q3
        reciprocal  q2, q6, q3
        vstmia      p!, {d12-d13}
        // Row 3: q10, q11 = L_30, to work with the reciprocals so far.
        vmul.f32    q10, q4, q0
        vmul.f32    q11, q5, q0
        vmls.f32    q7, q10, q4
        vmls.f32    q7, q11, q5
        add         t, w, #64
        vstmia      t!, {d20-d23}
        vstmia      t, {d0-d5}
        // q0, q1 = R_31 becoming (L D)_31, q2, q3 = R_32 becoming (L D)_32;
        // q10, q11 = 1 / D_1, 1 / D_2; q12, q13 = L_31, q14, q15 = L_32.
        vld4.32     {d0, d2, d4, d6}, [r]!
        vld4.32     {d1, d3, d5, d7}, [r]!
        add         t, w, #112
        vldmia      t, {d20-d23}
        vmls.f32    q0, q4, q12
        vmls.f32    q0, q5, q13
        vmls.f32    q1, q5, q12
        vmla.f32    q1, q4, q13
        vmul.f32    q12, q0, q10
        vmul.f32    q13, q1, q10
        vmls.f32    q7, q12, q0
        vmls.f32    q7, q13, q1
        vmls.f32    q2, q4, q14
        vmls.f32    q2, q5, q15
        vmls.f32    q3, q5, q14
        vmla.f32    q3, q4, q15
        vmls.f32    q2, q0, q8
        vmls.f32    q2, q1, q9
        vmls.f32    q3, q1, q8
        vmla.f32    q3, q0, q9
        vmul.f32    q14, q2, q11
        vmul.f32    q15, q3, q11
        vmls.f32    q7, q14, q2
        vmls.f32    q7, q15, q3
        // The factors D_3 / D_i over the reciprocals in work.
        add         t, w, #96
        vldmia      t, {d0-d1}
        vmul.f32    q0, q7, q0
        vmul.f32    q1, q7, q10
        vmul.f32    q2, q7, q11
        vstmia      t, {d0-d5}
        vstmia      p, {d14-d15}
        // L y = d for conj(y) from conj(d): q4, q5 = y_0; q6, q7 becoming
        // y_1; q0, q1 and q2, q3 likewise for microphones 2 and 3.
        vld1.32     {d8-d11}, [d]!
        vld1.32     {d12-d15}, [d]!
        vld1.32     {d0-d3}, [d]!
        vld1.32     {d4-d7}, [d]!
        vldmia      w, {d20-d23}
        vmls.f32    q6, q10, q4
        vmls.f32    q6, q11, q5
        vmls.f32    q7, q10, q5
        vmla.f32    q7, q11, q4
        add         t, w, #32
        vldmia      t!, {d20-d23}
        vmls.f32    q0, q10, q4
        vmls.f32    q0, q11, q5
        vmls.f32    q1, q10, q5
        vmla.f32    q1, q11, q4
        vmls.f32    q0, q8, q6
        vmls.f32    q0, q9, q7
        vmls.f32    q1, q8, q7
        vmla.f32    q1, q9, q6
        vldmia      t, {d20-d23}
        vmls.f32    q2, q10, q4
        vmls.f32    q2, q11, q5
        vmls.f32    q3, q10, q5
        vmla.f32    q3, q11, q4
        vmls.f32    q2, q12, q6
        vmls.f32    q2, q13, q7
        vmls.f32    q3, q12, q7
        vmla.f32    q3, q13, q6
        vmls.f32    q2, q14, q0
        vmls.f32    q2, q15, q1
        vmls.f32    q3, q14, q1
        vmla.f32    q3, q15, q0
        // L^H n = D^-1 y scaled by D_3: n_3 = y_3, then each n_i over its
        // y_i.
        add         t, w, #128
        vldmia      t, {d20-d21}
        vmul.f32    q0, q0, q10
        vmul.f32    q1, q1, q10
        vmls.f32    q0, q14, q2
        vmla.f32    q0, q15, q3
        vmls.f32    q1, q14, q3
        vmls.f32    q1, q15, q2
        vldmdb      t!, {d20-d23}
        vmul.f32    q6, q6, q11
        vmul.f32    q7, q7, q11
        vmls.f32    q6, q8, q0
        vmla.f32    q6, q9, q1
        vmls.f32    q7, q8, q1
        vmls.f32    q7, q9, q0
        vmls.f32    q6, q12, q2
        vmla.f32    q6, q13, q3
        vmls.f32    q7, q12, q3
        vmls.f32    q7, q13, q2
        vmul.f32    q4, q4, q10
        vmul.f32    q5, q5, q10
        vldmia      w, {d16-d27}
        vmls.f32    q4, q8, q6
        vmla.f32    q4, q9, q7
        vmls.f32    q5, q8, q7
        vmls.f32    q5, q9, q6
        vmls.f32    q4, q10, q0
        vmla.f32    q4, q11, q1
        vmls.f32    q5, q10, q1
        vmls.f32    q5, q11, q0
        vmls.f32    q4, q12, q2
        vmla.f32    q4, q13, q3
        vmls.f32    q5, q12, q3
        vmls.f32    q5, q13, q2
        // q = d^H n with d read again.
        add         t, w, #160
        sub         d, d, #128
        vld1.32     {d16-d19}, [d]!
        vld1.32     {d20-d23}, [d]!
        vld1.32     {d24-d27}, [d]!
        vld1.32     {d28-d31}, [d]!
        vmul.f32    q8, q8, q4
        vmla.f32    q8, q9, q5
        vmla.f32    q8, q10, q6
        vmla.f32    q8, q11, q7
        vmla.f32    q8, q12, q0
        vmla.f32    q8, q13, q1
        vmla.f32    q8, q14, q2
        vmla.f32    q8, q15, q3
        // q9 = 1 / q; the weights conj(n) / q in q4..q7, q0..q3.
        reciprocal  q9, q8, q10
        vmul.f32    q4, q4, q9
        vmul.f32    q5, q5, q9
        vmul.f32    q6, q6, q9
        vmul.f32    q7, q7, q9
        vmul.f32    q0, q0, q9
        vmul.f32    q1, q1, q9
        vmul.f32    q2, q2, q9
        vmul.f32    q3, q3, q9
        // The tests: q15 the least pivot, q11 the greatest of the pivots
        // and q, q9 the floor, q10 FLT_MAX, q14 the weights by zero.
        vldmia      t!, {d22-d29}
        vmin.s32    q15, q11, q12
        vmax.s32    q11, q11, q12
        vmin.s32    q12, q13, q14
        vmax.s32    q13, q13, q14
        vmin.s32    q15, q15, q12
        vmax.s32    q11, q11, q13
        vmax.s32    q11, q11, q8
        vldmia      t, {d18-d21}
        vcgt.s32    q15, q15, q9
        vcge.s32    q11, q10, q11
        vcgt.s32    q12, q8, #0
        vmov.i32    q13, #0
        vmul.f32    q14, q4, q13
        vmla.f32    q14, q5, q13
        vmla.f32    q14, q6, q13
        vmla.f32    q14, q7, q13
        vmla.f32    q14, q0, q13
        vmla.f32    q14, q1, q13
        vmla.f32    q14, q2, q13
        vmla.f32    q14, q3, q13
        vceq.f32    q14, q14, #0
        vand        q15, q15, q11
        vand        q12, q12, q14
        vand        q15, q15, q12
        vpmin.u32   d30, d30, d31
        vpmin.u32   d30, d30, d30
        vmov.32     sound, d30[0]
        // The weights into the four bins' rows, as store_weight_lanes_to_floats.
        vzip.32     q4, q0
        vzip.32     q5, q1
        vzip.32     q6, q2
        vzip.32     q7, q3
        vst4.32     {d8, d10, d12, d14}, [wt]!
        vst4.32     {d9, d11, d13, d15}, [wt]!
        vst4.32     {d0, d2, d4, d6}, [wt]!
        vst4.32     {d1, d3, d5, d7}, [wt]!
        mov         r0, sound
        vpop        {d8-d15}
        pop         {r4, r5, pc}
endfunc ovu_arm_solve_group

#endif

        .section .note.GNU-stack, "", %progbits
