# Windows x86-64 build with Debian's mingw-w64 cross compiler, posix threads variant (package
# g++-mingw-w64-x86-64-posix), for the C++20 threads:
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# Gives TolvaBadge.dll, VCTolvaBadge.dll and cardprobe.exe; scripts/test-windows.sh builds them
# and runs their tests under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TB_MINGW_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
