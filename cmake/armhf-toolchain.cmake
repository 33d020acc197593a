# Cross build for the 32-bit ARM board (Debian's arm-linux-gnueabihf
# toolchain and multiarch :armhf libraries; `scripts/packages.sh armhf`
# installs them). A build for the board runs nothing it builds; a test build
# (scripts/test-armhf) runs its programs on this host under user-mode
# emulation, so ctest and every test that starts a program go through
# qemu-arm with the cross sysroot, when qemu-user is installed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# Without the cross compiler, say which packages bring it (once: CMake reads
# this file twice while it sets the compilers up).
find_program(GW_ARMHF_CXX arm-linux-gnueabihf-g++)
get_property(gw_armhf_told GLOBAL PROPERTY GW_ARMHF_TOLD)
if(NOT GW_ARMHF_CXX AND NOT gw_armhf_told)
  set_property(GLOBAL PROPERTY GW_ARMHF_TOLD 1)
  message(SEND_ERROR "The cross compiler arm-linux-gnueabihf-g++ is not installed: scripts/packages.sh armhf "
    "installs it with the rest of the board build's packages (crossbuild-essential-armhf, and libssl-dev:armhf "
    "of the armhf architecture).")
endif()

set(GW_ARMHF_SYSROOT /usr/arm-linux-gnueabihf CACHE PATH "Run-time root of the cross toolchain")
# The emulator, for the tests only: a build without it runs nothing it
# builds (the top CMakeLists.txt refuses the tests then).
find_program(GW_QEMU_ARM qemu-arm)
if(GW_QEMU_ARM)
  # The loader comes from the sysroot, so its own C library must come from
  # there too: the :armhf C library that libssl3:armhf pulls in under /lib is
  # a different build, and a forked child of the pair crashes.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${GW_QEMU_ARM};-L;${GW_ARMHF_SYSROOT};-E;LD_LIBRARY_PATH=${GW_ARMHF_SYSROOT}/lib)
endif()

# Libraries and headers come from the multiarch folders; build tools from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config answers for the :armhf packages, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
