#!/bin/sh
# The whole test suite, from a fresh clone on a Debian machine: installs what is missing,
# builds, and runs
#   1. the suite (build/),
#   2. the suite under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/),
#   3. the suite under ThreadSanitizer (build-tsan/),
#   4. every fuzz target for a few seconds, with AddressSanitizer + UndefinedBehaviorSanitizer
#      (build-fuzz/: clang, fuzz targets only; the suite of step 1 replays their corpora),
#   5. the export sets of both libraries, 64-bit and 32-bit (build-i386/: libraries and
#      cardprobe only), and the 32-bit cardprobe reading cards from the simulator under
#      user-mode emulation (qemu-i386: these machines do not run 32-bit code themselves),
#   6. the Debian packages (build-deb/: configured as the packages are built, tests off): cpack,
#      lintian (an error or a warning fails), and their contents, consumers and programs
#      (tests/package_check.sh),
#   7. the Windows builds, x86-64 and i686, and their tests under 64-bit and 32-bit Wine
#      (scripts/test-windows.sh: build-win64/, build-win32/, build-wine/).
# Pass "quick" to run step 1 only.
set -eu
cd "$(dirname "$0")/.."
# One run of apt for every step (the Windows step's packages too, unless quick).
if [ "${1:-}" = "quick" ]; then
  scripts/setup-packages.sh
else
  scripts/setup-packages.sh --all
fi
# The browser tests' npm packages (playwright-core, pinned by tests/browser/package-lock.json).
scripts/setup-npm.sh

jobs=$(nproc 2>/dev/null || echo 2)
run_suite() { # build-dir, extra cmake arguments...
  dir=$1
  shift
  cmake -S . -B "$dir" -DTB_BUILD_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 120)
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
scripts/check-exports.sh build 64
[ "${1:-}" = "quick" ] && exit 0

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTB_SANITIZE=address,undefined
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build-tsan -DCMAKE_BUILD_TYPE=Debug -DTB_SANITIZE=thread

cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTB_FUZZ=ON \
  -DTB_BUILD_TESTS=OFF -DTB_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_all
scripts/fuzz.sh build-fuzz 5

cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake -DTB_BUILD_TESTS=OFF -DTB_BUILD_BENCH=OFF >/dev/null
cmake --build build-i386 -j "$jobs" --target TolvaBadge VCTolvaBadge cardprobe
scripts/check-exports.sh build-i386 32
TB_DEMO_PROBE="qemu-i386 $PWD/build-i386/console/cardprobe" scripts/demo.sh build

cmake -S . -B build-deb -DTB_DEBIAN_PACKAGES=ON -DTB_BUILD_TESTS=OFF -DTB_BUILD_BENCH=OFF >/dev/null
cmake --build build-deb -j "$jobs"
tests/package_check.sh build-deb .

scripts/test-windows.sh build
echo "test.sh: all passed"
