#!/bin/sh
# The Windows step of the test suite, for both architectures: builds TolvaBadge.dll,
# VCTolvaBadge.dll, cardprobe.exe, the C example hosts and the Windows tests with the mingw-w64
# cross compilers (build-win64/: x86-64; build-win32/: i686, stdcall exports), checks the DLLs'
# export tables, then runs under Wine, 64-bit and 32-bit programs in one throwaway prefix
# (build-wine/prefix):
#   1. test_windows.exe of each architecture (GoogleTest; its serial tests later, on COM5);
#   2. serial end to end: a Linux tolvasim plays an LSR-73 on a pseudo-terminal, Wine's COM5 is
#      that pseudo-terminal, and for each architecture host_callback.exe (linked against
#      TolvaBadge.lib), host_loadlibrary.exe (VCTolvaBadge.dll by decorated names, then
#      TolvaBadge.dll by plain names, found with GetProcAddress) and cardprobe.exe read a swiped
#      card through the Win32 serial code.
# Where Wine cannot start (or 32-bit Wine, for the i686 programs), that part prints
# "skipped: ..." with the reason.
#
#   scripts/test-windows.sh [LINUX_BUILD]   (a Linux build whose tools/tolvasim is used; default
#                                            build/, configured and built there when missing)
#   TB_WINDOWS_ARCHS="win64 win32"          (the architectures to build and run; default both)
set -eu
cd "$(dirname "$0")/.."
scripts/setup-packages.sh --windows

linux=${1:-build}
archs=${TB_WINDOWS_ARCHS:-win64 win32}
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wine32=$(command -v wine || echo /usr/lib/wine/wine)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
mkdir -p build-wine
export WINEPREFIX="$PWD/build-wine/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d)
cleanup() {
  [ -n "${simpid:-}" ] && kill "$simpid" 2>/dev/null
  [ -n "${bootpid:-}" ] && kill "$bootpid" 2>/dev/null
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The prefix is made while the compilers run: most of its time is spent waiting.
timeout 300 "$wine" wineboot --init </dev/null >"$work/wineboot.out" 2>&1 &
bootpid=$!

for arch in $archs; do
  case "$arch" in
  win64) toolchain=cmake/mingw-w64-x86_64.cmake ;;
  win32) toolchain=cmake/mingw-w64-i686.cmake ;;
  *) echo "test-windows: unknown architecture '$arch' (win64, win32)" >&2; exit 2 ;;
  esac
  cmake -S . -B "build-$arch" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTB_BUILD_TESTS=ON >/dev/null
  cmake --build "build-$arch" -j 2 --target TolvaBadge VCTolvaBadge cardprobe host_callback host_loadlibrary \
    test_windows
  scripts/check-exports.sh "build-$arch" "$arch"
done

bootstatus=0
wait "$bootpid" || bootstatus=$?
bootpid=
if [ "$bootstatus" -ne 0 ]; then
  echo "test-windows: skipped: Wine cannot start: $(tail -n 3 "$work/wineboot.out" | tr '\n' ' ')"
  exit 0
fi
# The i686 programs run in the same prefix through the 32-bit loader.
runnable=""
for arch in $archs; do
  if [ "$arch" = win32 ] && ! reason=$("$wine32" --version 2>&1); then
    echo "test-windows: win32 skipped: 32-bit Wine cannot start: $(printf '%s' "$reason" | tail -n 3 | tr '\n' ' ')"
    continue
  fi
  runnable="$runnable $arch"
done

for arch in $runnable; do
  echo "test-windows: $arch test_windows.exe under Wine"
  status=0
  (cd "build-$arch/bin" && timeout 300 "$wine" test_windows.exe </dev/null >"$work/tests.out" 2>&1) || status=$?
  tr -d '\r' <"$work/tests.out"
  [ "$status" -eq 0 ] || { echo "FAIL $arch test_windows.exe (exit $status)" >&2; exit 1; }
done

# Serial end to end. Wine takes its COM ports from HKLM\Software\Wine\Ports when it starts (and
# lists them in HARDWARE\DEVICEMAP\SERIALCOMM itself); its serial driver needs modem lines, which a
# pseudo-terminal lacks: the preload library answers for them, built for each word size and
# found through $LIB (lib/x86_64-linux-gnu, lib/i386-linux-gnu) by the 64-bit and the 32-bit
# Wine process alike.
if [ ! -x "$linux/tools/tolvasim" ]; then
  cmake -S . -B "$linux" -DTB_BUILD_BENCH=OFF >/dev/null
  cmake --build "$linux" -j 2 --target tolvasim
fi
mkdir -p "$work/lib/x86_64-linux-gnu" "$work/lib/i386-linux-gnu"
cc -shared -fPIC -O2 -o "$work/lib/x86_64-linux-gnu/pty_modem_lines.so" tests/win32/pty_modem_lines.c -ldl
cc -m32 -shared -fPIC -O2 -o "$work/lib/i386-linux-gnu/pty_modem_lines.so" tests/win32/pty_modem_lines.c -ldl
preload="$work/\$LIB/pty_modem_lines.so"
mkfifo "$work/sim.in" "$work/probe.in"
"$linux/tools/tolvasim" --model LSR-73 --port COM5 --map "$work/portmap" <"$work/sim.in" >"$work/sim.out" 2>&1 &
simpid=$!
exec 7>"$work/sim.in"
timeout 60 sh -c "until grep -q '^ready' '$work/sim.out' 2>/dev/null; do sleep 0.1; done"
pty=$(awk '{ print $3 }' "$work/portmap")
"$wine" reg add 'HKLM\Software\Wine\Ports' /v COM5 /t REG_SZ /d "$pty" /f >/dev/null 2>&1
"$wineserver" -k
"$wine" reg query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' 2>/dev/null | tr -d '\r' | grep -q 'COM5$' ||
  { echo "FAIL Wine lists no COM5 in SERIALCOMM" >&2; exit 1; }

# Waits (up to a minute) for a line matching $2 in file $1.
wait_for() {
  timeout 60 sh -c "until tr -d '\r' <'$1' 2>/dev/null | grep -q '$2'; do sleep 0.1; done" ||
    { echo "FAIL no '$2' in $1:" >&2; cat "$1" >&2; exit 1; }
}

# A host that reads one card and quits: ARCH CARD PROGRAM ARGUMENTS...
read_one_card() {
  arch=$1 card=$2
  shift 2
  echo "test-windows: $arch $* reads a card from COM5"
  (cd "build-$arch/bin" && LD_PRELOAD="$preload" timeout 120 "$wine" "$@" </dev/null >"$work/host.out" 2>&1) &
  host=$!
  wait_for "$work/host.out" 'reader answers'
  echo "swipe t1=ABC t2=$card" >&7
  wait "$host" || { echo "FAIL $arch $*:" >&2; cat "$work/host.out" >&2; exit 1; }
  tr -d '\r' <"$work/host.out" | grep -qx "card: $card" ||
    { echo "FAIL $arch $1 read no card:" >&2; cat "$work/host.out" >&2; exit 1; }
  echo "ok   $arch $*: card: $card"
}

for arch in $runnable; do
  echo "test-windows: $arch test_windows.exe, the serial tests on COM5"
  status=0
  (cd "build-$arch/bin" && TB_TEST_PORT=COM5 LD_PRELOAD="$preload" timeout 120 "$wine" test_windows.exe \
    --gtest_filter='WindowsSerial.*' </dev/null >"$work/tests.out" 2>&1) || status=$?
  tr -d '\r' <"$work/tests.out" | grep -E '^\[ +(OK|FAILED|SKIPPED) +\]|^ *(Failure|Expected|Value)' || true
  [ "$status" -eq 0 ] && ! grep -q SKIPPED "$work/tests.out" ||
    { echo "FAIL $arch serial tests:" >&2; cat "$work/tests.out" >&2; exit 1; }

  read_one_card "$arch" 1234567890 host_callback.exe LSR-73 COM5 1
  read_one_card "$arch" 2223334445 host_loadlibrary.exe VCTolvaBadge.dll LSR-73 COM5 1
  tr -d '\r' <"$work/host.out" | grep -qx 'VCTolvaBadge.dll: decorated names' ||
    { echo "FAIL $arch host_loadlibrary.exe did not take the decorated names" >&2; exit 1; }
  read_one_card "$arch" 3334445556 host_loadlibrary.exe TolvaBadge.dll LSR-73 COM5 1

  echo "test-windows: $arch cardprobe.exe reads a card from COM5 and quits on Q"
  (cd "build-$arch/bin" && LD_PRELOAD="$preload" timeout 120 "$wine" cardprobe.exe LSR-73 COM5 \
    <"$work/probe.in" >"$work/probe.out" 2>&1) &
  probe=$!
  exec 8>"$work/probe.in"
  wait_for "$work/probe.out" 'Attivo'
  echo 'swipe t2=5556667778' >&7
  wait_for "$work/probe.out" 'letta tessera: 5556667778'
  printf 'q' >&8
  exec 8>&-
  wait "$probe" || { echo "FAIL $arch cardprobe.exe:" >&2; cat "$work/probe.out" >&2; exit 1; }
  tr -d '\r' <"$work/probe.out" | grep -qx 'stop' || { echo "FAIL $arch cardprobe.exe did not stop" >&2; exit 1; }
  echo "ok   $arch cardprobe.exe: letta tessera: 5556667778, stop"
done
echo quit >&7
exec 7>&-
wait "$simpid" || true
simpid=
echo "test-windows: all passed"
