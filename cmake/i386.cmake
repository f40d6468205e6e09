# 32-bit x86 build with the host's multilib compiler (Debian package g++-multilib):
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake
# The exports then use stdcall and libVCTolvaBadge.so carries the 32-bit decorations.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Debian ships the test and benchmark libraries for the host architecture only; the 32-bit
# build turns them off unless asked for (with the :i386 packages installed).
if(NOT DEFINED TB_BUILD_TESTS)
  set(TB_BUILD_TESTS OFF CACHE BOOL "Build the test suite")
endif()
if(NOT DEFINED TB_BUILD_BENCH)
  set(TB_BUILD_BENCH OFF CACHE BOOL "Build the benchmarks")
endif()
