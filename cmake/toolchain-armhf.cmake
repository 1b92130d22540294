# Cross build for 32-bit ARM with NEON (Debian's arm-linux-gnueabihf
# toolchain and multiarch armhf packages). Tests run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "pkg-config for armhf")

set(OVU_ARM_FLAGS "-march=armv7-a -mfpu=neon -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${OVU_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${OVU_ARM_FLAGS}")

# The target's C library lives in this folder; qemu-arm resolves the
# program's loader and libraries there first, then in the host's multiarch
# folders.
set(OVU_ARMHF_SYSROOT /usr/arm-linux-gnueabihf)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${OVU_ARMHF_SYSROOT})
