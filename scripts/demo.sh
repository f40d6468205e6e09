#!/bin/bash
# The demo: cardprobe reading cards from a simulated LSR-73 swipe reader.
#
# Installs what is missing (as root), configures and builds cardprobe and the simulator in
# ./build, starts tolvasim with an LSR-73 on a pseudo-terminal registered in a private port map,
# runs "cardprobe LSR-73 COM<n>" against it, swipes a few cards, switches to tracks 1 and 2 with
# the T key, swipes a two-track card and ends with the Q key.
#
#   scripts/demo.sh [BUILD_DIR]      (default: build)
#
# TB_DEMO_PROBE runs another cardprobe against the simulator of BUILD_DIR, with the command that
# runs it: TB_DEMO_PROBE="qemu-i386 build-i386/console/cardprobe" (the 32-bit build, under
# user-mode emulation).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "$root" && mkdir -p "${1:-build}" && cd "${1:-build}" && pwd)
cd "$root"

"$root/scripts/setup-packages.sh"
"$root/scripts/setup-npm.sh"

echo "== configuring and building cardprobe and tolvasim in ${build#"$root"/}/"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G "Unix Makefiles" >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target cardprobe tolvasim >/dev/null

if [ -n "${TB_DEMO_PROBE:-}" ]; then
  read -r -a probe <<<"$TB_DEMO_PROBE"
else
  probe=("$build/console/cardprobe")
fi
simulator="$build/tools/tolvasim"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tolvabadge-demo.XXXXXX")
export TOLVABADGE_PORTMAP="$tmp/portmap"
sim_pid=""
probe_pid=""
cleanup() {
  exec 5>&- 6<&- 7>&- 8<&- 2>/dev/null || true
  if [ -n "$probe_pid" ]; then kill "$probe_pid" 2>/dev/null || true; fi
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "demo: $*" >&2
  exit 1
}

# cardprobe writes its Italian texts in code page 1252; show them right on a UTF-8 terminal.
if [ "$(locale charmap 2>/dev/null)" = "UTF-8" ]; then
  show() { printf '%s\n' "$1" | iconv -f CP1252 -t UTF-8 2>/dev/null || printf '%s\n' "$1"; }
else
  show() { printf '%s\n' "$1"; }
fi

# The simulator: commands in through fd 7, replies out through fd 8.
mkfifo "$tmp/sim.in" "$tmp/sim.out"
"$simulator" --model LSR-73 --port COM5 --map "$TOLVABADGE_PORTMAP" --quiet \
  <"$tmp/sim.in" >"$tmp/sim.out" &
sim_pid=$!
exec 7>"$tmp/sim.in" 8<"$tmp/sim.out"

sim_reply=""
sim() { # sends one command to the simulator and waits for its reply
  printf '%s\n' "$1" >&7
  IFS= read -r -t 10 -u 8 sim_reply || fail "no reply from tolvasim to '$1'"
  case "$sim_reply" in ok*) ;; *) fail "tolvasim: $sim_reply" ;; esac
}

IFS= read -r -t 10 -u 8 ready || fail "tolvasim did not start"
set -- $ready
[ "${1:-}" = ready ] || fail "tolvasim: $ready"
port=$2
echo "== tolvasim: a simulated LSR-73 on $3, entered as $port in the port map $TOLVABADGE_PORTMAP"

echo "== ${probe[*]} LSR-73 $port"
# cardprobe: keys in through fd 5, its output out through fd 6.
mkfifo "$tmp/probe.in" "$tmp/probe.out"
"${probe[@]}" LSR-73 "$port" <"$tmp/probe.in" >"$tmp/probe.out" 2>&1 &
probe_pid=$!
exec 5>"$tmp/probe.in" 6<"$tmp/probe.out"

# Shows cardprobe's lines until one matches the pattern (a shell pattern).
expect() {
  local line
  while :; do
    if ! IFS= read -r -t 10 -u 6 line; then
      [ -n "$line" ] && show "$line"
      fail "cardprobe did not print '$1'"
    fi
    show "$line"
    case "$line" in $1) return 0 ;; esac
  done
}

key() { # types keys into cardprobe
  printf '%s' "$1" >&5
}

swipe() { # swipes a card through the simulated reader
  echo "-- swipe: $*"
  sim "swipe $*"
}

expect "H = visualizza questa lista"
expect "Attivo"

swipe "t2=5413330089020011=2512101"
expect "letta tessera: *"

swipe "t1=B5413330089020011^ROSSI/ANNA^2512101 t2=5413330089020011=2512101 t3=011234567890"
expect "letta tessera: *"

echo "-- key T, answer 4: read tracks 1 and 2"
key "t"
key "4"$'\n'
expect "*track set to 4*"

swipe "t1=B4000001234567899^BIANCHI/LUCA^2703201 t2=4000001234567899=2703201"
expect "letta tessera: *"
expect "B4000001234567899^BIANCHI/LUCA^2703201"
expect "4000001234567899=2703201"

echo "-- key Q"
key "q"
expect "stop"
wait "$probe_pid" && status=0 || status=$?
probe_pid=""
[ "$status" -eq 0 ] || fail "cardprobe ended with exit code $status"
sim "quit"
wait "$sim_pid" || true
sim_pid=""
echo "== done: cardprobe read 3 cards and ended with exit code 0"
