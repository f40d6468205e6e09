#!/bin/sh
# The Windows step of the test suite: builds TolvaBadge.dll, VCTolvaBadge.dll, cardprobe.exe, the C
# example host_callback.exe and the Windows tests with the mingw-w64 cross compiler (build-win64/),
# checks the DLLs' export tables, then runs under Wine (a throwaway prefix in build-win64/):
#   1. test_windows.exe (GoogleTest);
#   2. serial end to end: a Linux tolvasim plays an LSR-73 on a pseudo-terminal, Wine's COM5 is
#      that pseudo-terminal, and host_callback.exe, then cardprobe.exe, read a swiped card through
#      the Win32 serial code.
# Where Wine cannot start, the Wine part prints "skipped: ..." with the reason.
#
#   scripts/test-windows.sh [LINUX_BUILD]   (a Linux build whose tools/tolvasim is used; default
#                                            build/, configured and built there when missing)
set -eu
cd "$(dirname "$0")/.."
scripts/setup-packages.sh --windows

linux=${1:-build}
win=build-win64
cmake -S . -B "$win" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DTB_BUILD_TESTS=ON >/dev/null
cmake --build "$win" -j 2 --target TolvaBadge VCTolvaBadge cardprobe host_callback test_windows
scripts/check-exports.sh "$win" win64

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEPREFIX="$PWD/$win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
bin="$PWD/$win/bin"
work=$(mktemp -d)
cleanup() {
  [ -n "${simpid:-}" ] && kill "$simpid" 2>/dev/null
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if ! reason=$(timeout 300 "$wine" wineboot --init </dev/null 2>&1); then
  echo "test-windows: skipped: Wine cannot start: $(printf '%s' "$reason" | tail -n 3 | tr '\n' ' ')"
  exit 0
fi

echo "test-windows: test_windows.exe under Wine"
status=0
(cd "$bin" && timeout 300 "$wine" test_windows.exe </dev/null >"$work/tests.out" 2>&1) || status=$?
tr -d '\r' <"$work/tests.out"
[ "$status" -eq 0 ] || { echo "FAIL test_windows.exe (exit $status)" >&2; exit 1; }

# Serial end to end. Wine takes its COM ports from HKLM\Software\Wine\Ports when it starts (and
# lists them in HARDWARE\DEVICEMAP\SERIALCOMM itself); its serial driver needs modem lines, which a
# pseudo-terminal lacks: the preload library answers for them.
if [ ! -x "$linux/tools/tolvasim" ]; then
  cmake -S . -B "$linux" -DTB_BUILD_BENCH=OFF >/dev/null
  cmake --build "$linux" -j 2 --target tolvasim
fi
cc -shared -fPIC -O2 -o "$work/pty_modem_lines.so" tests/win32/pty_modem_lines.c -ldl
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
  timeout 60 sh -c "until tr -d '\r' <'$1' | grep -q '$2'; do sleep 0.1; done" ||
    { echo "FAIL no '$2' in $1:" >&2; cat "$1" >&2; exit 1; }
}

echo "test-windows: host_callback.exe reads a card from COM5"
(cd "$bin" && LD_PRELOAD="$work/pty_modem_lines.so" timeout 120 "$wine" host_callback.exe LSR-73 COM5 1 \
  </dev/null >"$work/host.out" 2>&1) &
host=$!
wait_for "$work/host.out" 'reader answers'
echo 'swipe t1=ABC t2=1234567890' >&7
wait "$host" || { echo "FAIL host_callback.exe:" >&2; cat "$work/host.out" >&2; exit 1; }
tr -d '\r' <"$work/host.out" | grep -qx 'card: 1234567890' ||
  { echo "FAIL host_callback.exe read no card:" >&2; cat "$work/host.out" >&2; exit 1; }
echo "ok   host_callback.exe: card: 1234567890"

echo "test-windows: cardprobe.exe reads a card from COM5 and quits on Q"
(cd "$bin" && LD_PRELOAD="$work/pty_modem_lines.so" timeout 120 "$wine" cardprobe.exe LSR-73 COM5 \
  <"$work/probe.in" >"$work/probe.out" 2>&1) &
probe=$!
exec 8>"$work/probe.in"
wait_for "$work/probe.out" 'Attivo'
echo 'swipe t2=5556667778' >&7
wait_for "$work/probe.out" 'letta tessera: 5556667778'
printf 'q' >&8
exec 8>&-
wait "$probe" || { echo "FAIL cardprobe.exe:" >&2; cat "$work/probe.out" >&2; exit 1; }
tr -d '\r' <"$work/probe.out" | grep -qx 'stop' || { echo "FAIL cardprobe.exe did not stop" >&2; exit 1; }
echo "ok   cardprobe.exe: letta tessera: 5556667778, stop"
echo quit >&7
exec 7>&-
wait "$simpid" || true
simpid=
echo "test-windows: all passed"
