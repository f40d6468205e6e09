# Windows x86-64 build with Debian's mingw-w64 cross compiler, posix threads variant (package
# g++-mingw-w64-x86-64-posix), for the C++20 threads:
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# Gives TolvaBadge.dll, VCTolvaBadge.dll and cardprobe.exe; scripts/test-windows.sh builds them
# and runs their tests under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TB_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TB_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TB_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TB_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TB_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The C++ run time, libgcc and winpthreads linked in, so that the DLLs and programs need nothing
# beside the system's own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

if(NOT DEFINED TB_BUILD_BENCH)
  set(TB_BUILD_BENCH OFF CACHE BOOL "Build the benchmarks")
endif()
