# What the Windows cross builds share (mingw-w64-x86_64.cmake, mingw-w64-i686.cmake set
# TB_MINGW_PREFIX and include this).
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
