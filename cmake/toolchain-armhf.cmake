# 32-bit ARM (armhf, the Raspberry Pi OS target) with Debian's cross toolchain against the armhf
# libraries installed through multiarch (scripts/install-deps --armhf DIR). Tests run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "pkg-config for armhf")

# Headers and libraries come from the multiarch folders of the host system (/usr/include,
# /usr/lib/arm-linux-gnueabihf); programs that run during the build stay native.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# -L / makes qemu load Debian's armhf loader and libc: the cross toolchain's own copies in
# /usr/arm-linux-gnueabihf do not match the multiarch libraries, and threaded programs crash.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)

# 64-bit file offsets (readdir and stat see every entry) and 64-bit time_t, as glibc offers them on
# 32-bit targets. The armhf libraries keep 32-bit ones: no time_t or off_t may cross their
# interfaces (today none of the calls we make to them carries one).
add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)

# Development files that cannot be installed through multiarch beside the native ones (today
# libwebsockets-dev) are unpacked here by `scripts/install-deps --armhf DIR`; the cross pkg-config
# searches their .pc files first.
set(TOVRIN_ARMHF_DEV "${CMAKE_BINARY_DIR}/armhf-dev" CACHE PATH "Unpacked armhf development files")
set(ENV{PKG_CONFIG_PATH} "${TOVRIN_ARMHF_DEV}/usr/lib/arm-linux-gnueabihf/pkgconfig")
