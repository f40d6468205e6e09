# Windows 32-bit x86 build with Debian's mingw-w64 cross compiler, posix threads variant (package
# g++-mingw-w64-i686-posix), for the hosts that load the DLLs into a 32-bit process:
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
# Gives TolvaBadge.dll (plain names), VCTolvaBadge.dll (the stdcall names NAME@N, 4 bytes per
# argument) and cardprobe.exe; scripts/test-windows.sh builds them and runs their tests under
# 32-bit Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TB_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
