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
set(CMAKE_ASM_FLAGS_INIT "${OVU_ARM_FLAGS}")

# The target's libraries are Debian's multiarch armhf packages under /lib
# and /usr/lib/arm-linux-gnueabihf, loader included, so qemu-arm runs the
# programs against the root file system. (Pointing it at the cross
# compiler's own copy of the C library in /usr/arm-linux-gnueabihf mixes two
# builds of glibc, and every new thread then crashes.)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
