#!/bin/sh
# Installs a build into a temporary prefix and checks the layout a host relies on: libraries,
# programs with a relative RPATH, headers, pkg-config file and CMake package config; then builds
# a C host against the installed files with pkg-config and runs it.
# Usage: install_check.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
src=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install_check: $*" >&2; exit 1; }
for f in lib/libtbplatform.so lib/libTolvaBadge.so lib/libVCTolvaBadge.so bin/cardprobe bin/tolvasim \
         include/TolvaBadge.h include/tbplatform.h lib/pkgconfig/tolvabadge.pc \
         lib/cmake/TolvaBadge/TolvaBadgeConfig.cmake; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
for f in bin/cardprobe lib/libTolvaBadge.so lib/libVCTolvaBadge.so; do
  rpath=$(readelf -d "$prefix/$f" | sed -n 's/.*\(RUNPATH\|RPATH\).*\[\(.*\)\]/\2/p')
  [ "$rpath" = '$ORIGIN/../lib' ] || fail "$f has RPATH '$rpath'"
done
# The installed program runs from anywhere, without LD_LIBRARY_PATH.
# Without arguments it prints its usage and exits with -1; 127 would mean a library not found.
set +e
"$prefix/bin/cardprobe" </dev/null >/dev/null 2>&1
status=$?
set -e
[ "$status" -eq 255 ] || fail "cardprobe without arguments exited $status"

PKG_CONFIG_PATH="$prefix/lib/pkgconfig" cc -o "$prefix/host" "$src/examples/host_window.c" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs tolvabadge)
out=$(TOLVABADGE_PORTMAP=/nonexistent "$prefix/host")
echo "$out" | grep -q '^version 107$' || fail "host output: $out"
echo "$out" | grep -q '^models: .*LSR-73' || fail "host output: $out"
TOLVABADGE_PORTMAP=/nonexistent "$prefix/host" --check >"$prefix/check.txt" || {
  cat "$prefix/check.txt" >&2
  fail "export codes differ"
}
echo "install_check: ok"
