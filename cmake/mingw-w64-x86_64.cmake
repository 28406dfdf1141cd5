# Cross-build for 64-bit Windows with Debian's mingw-w64 compilers, the -posix flavour
# (packages g++-mingw-w64-x86-64-posix and mingw-w64-x86-64-dev): its libstdc++ has
# std::thread and std::mutex, through winpthreads. Test programs run under wine (packages
# wine and wine64), so that ctest and gtest_discover_tests work from this machine.
#
#   cmake --preset windows        (or: cmake -S . -B DIR --toolchain cmake/mingw-w64-x86_64.cmake)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(zuta_mingw_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${zuta_mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${zuta_mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${zuta_mingw_prefix}-windres)

# Headers and libraries from the cross sysroot only; programs (wine, the tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${zuta_mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libstdc++, libgcc and winpthread linked in: the programs load no DLL but the system's
# (KERNEL32, msvcrt and the like), so they run from any folder without mingw's DLLs beside
# them. -static reaches winpthread, which -static-libstdc++ alone leaves as a DLL.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libstdc++ -static-libgcc")

# A test program runs as `wine PROGRAM.exe`. A build that wants a prefix of its own adds
# the environment in front of this (CMakeLists.txt does, for its private prefix).
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(ZUTA_WINE wine)
  if(ZUTA_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ZUTA_WINE})
  endif()
endif()
