// What the target offers the kernels, for C++ and for the assembly files
// alike (preprocessor definitions only).
//
// OVU_ARM32_ASM: the hand-written 32-bit ARM assembly of src/kernels/arm/
// is built and selected. On 32-bit ARM with NEON, unless the four-lane
// loops are kept off NEON (OVU_NO_NEON_LANES, the lanes-off build).
#pragma once

#if defined(__arm__) && !defined(__aarch64__) && defined(__ARM_NEON) && !defined(OVU_NO_NEON_LANES)
#define OVU_ARM32_ASM 1
#else
#define OVU_ARM32_ASM 0
#endif

// OVU_NO_PRESCHEDULE: a kernel compiled without GCC's scheduling before
// register allocation, which spills the register-bound bodies' lanes on
// 64-bit ARM. Other compilers take the body as it is.
#if defined(__GNUC__) && !defined(__clang__)
#define OVU_NO_PRESCHEDULE gnu::optimize("no-schedule-insns")
#else
#define OVU_NO_PRESCHEDULE
#endif

#if defined(__cplusplus)
namespace ovu {
// The build's choice of paths: the fast ones (vector exponentials and
// logarithms, reciprocals) or the plain reference ones.
#if defined(OVU_FAST_PATHS) && OVU_FAST_PATHS
inline constexpr bool kFastPaths = true;
#else
inline constexpr bool kFastPaths = false;
#endif
}  // namespace ovu
#endif
