# Cross build for 64-bit ARM (Debian's aarch64-linux-gnu toolchain and
# multiarch arm64 packages). Tests run under qemu-aarch64 on a Cortex-A53,
# the oldest of the cores the library is meant for (no optional features
# beyond Advanced SIMD).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")

set(OVU_ARM_FLAGS "-march=armv8-a")
set(CMAKE_C_FLAGS_INIT "${OVU_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${OVU_ARM_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${OVU_ARM_FLAGS}")

# Ne10's arm64 archive and headers: unpacked by scripts/setup-deps into a
# folder of its own (the package cannot be installed beside the armhf one),
# which is also a folder of the linker's, so that static users of the
# library find the archive by name (-l:libNE10.a) as they do on armhf.
set(OVU_NE10_ARM64_ROOT /opt/ovu-deps/ne10-arm64 CACHE PATH "where scripts/setup-deps unpacks libne10-dev:arm64")
list(APPEND CMAKE_PREFIX_PATH "${OVU_NE10_ARM64_ROOT}/usr")
set(CMAKE_C_STANDARD_LIBRARIES "-L${OVU_NE10_ARM64_ROOT}/usr/lib/aarch64-linux-gnu")
set(CMAKE_CXX_STANDARD_LIBRARIES "-L${OVU_NE10_ARM64_ROOT}/usr/lib/aarch64-linux-gnu")

# As for armhf: the target's libraries are Debian's multiarch arm64
# packages in the root file system, where qemu-aarch64 finds the loader.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -cpu cortex-a53)
