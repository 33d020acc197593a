# Cross build for the 32-bit ARM board (Debian's arm-linux-gnueabihf
# toolchain and multiarch :armhf libraries). Programs built here run on this
# host under user-mode emulation, so ctest and every test that starts a
# program go through qemu-arm with the cross sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(GW_ARMHF_SYSROOT /usr/arm-linux-gnueabihf CACHE PATH "Run-time root of the cross toolchain")
find_program(GW_QEMU_ARM qemu-arm REQUIRED)
# The loader comes from the sysroot, so its own C library must come from
# there too: the :armhf C library that libssl3:armhf pulls in under /lib is
# a different build, and a forked child of the pair crashes.
set(CMAKE_CROSSCOMPILING_EMULATOR ${GW_QEMU_ARM};-L;${GW_ARMHF_SYSROOT};-E;LD_LIBRARY_PATH=${GW_ARMHF_SYSROOT}/lib)

# Libraries and headers come from the multiarch folders; build tools from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config answers for the :armhf packages, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
