#!/bin/sh
# Installs a build into a temporary prefix and checks what a host relies on: the layout
# (libraries, programs with a relative RPATH, headers, pkg-config file, CMake package), a
# pkg-config file that names the prefix and puts no RPATH into its users, and two C hosts built
# against the installed files and run: one with pkg-config, one with find_package(TolvaBadge)
# linking TolvaBadge::TolvaBadge alone (its link dependencies come with the target).
# Usage: install_check.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
src=$(cd "$2" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install_check: $*" >&2; exit 1; }
for f in lib/libtbplatform.so lib/libTolvaBadge.so lib/libVCTolvaBadge.so bin/cardprobe bin/tolvasim \
         include/TolvaBadge.h include/tbplatform.h lib/pkgconfig/tolvabadge.pc \
         lib/cmake/TolvaBadge/TolvaBadgeConfig.cmake; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
runpath() { readelf -d "$1" | sed -n 's/.*\(RUNPATH\|RPATH\).*\[\(.*\)\]/\2/p'; }
for f in bin/cardprobe lib/libTolvaBadge.so lib/libVCTolvaBadge.so; do
  rpath=$(runpath "$prefix/$f")
  [ "$rpath" = '$ORIGIN/../lib' ] || fail "$f has RPATH '$rpath'"
done
# The installed program runs from anywhere, without LD_LIBRARY_PATH.
# Without arguments it prints its usage and exits with -1; 127 would mean a library not found.
set +e
"$prefix/bin/cardprobe" </dev/null >/dev/null 2>&1
status=$?
set -e
[ "$status" -eq 255 ] || fail "cardprobe without arguments exited $status"

# The pkg-config file: the real prefix, and no RPATH for the programs built with it.
pc() { PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config "$@"; }
[ "$(pc --variable=prefix tolvabadge)" = "$prefix" ] || fail "tolvabadge.pc has prefix '$(pc --variable=prefix tolvabadge)'"
case "$(pc --libs tolvabadge)" in
  *rpath* | *-Wl,*) fail "tolvabadge.pc puts linker options into its users: $(pc --libs tolvabadge)" ;;
esac

# A host built with the flags of a consumer: it runs against the installed libraries.
check_host() { # program, how it was built
  [ -z "$(runpath "$1")" ] || fail "$2: the host carries RPATH '$(runpath "$1")'"
  out=$(LD_LIBRARY_PATH="$prefix/lib" TOLVABADGE_PORTMAP=/nonexistent "$1")
  echo "$out" | grep -q '^version 107$' || fail "$2: host output: $out"
  echo "$out" | grep -q '^models: .*LSR-73' || fail "$2: host output: $out"
  LD_LIBRARY_PATH="$prefix/lib" TOLVABADGE_PORTMAP=/nonexistent "$1" --check >"$prefix/check.txt" || {
    cat "$prefix/check.txt" >&2
    fail "$2: export codes differ"
  }
}
# shellcheck disable=SC2046
cc -o "$prefix/host" "$src/examples/host_window.c" $(pc --cflags --libs tolvabadge)
check_host "$prefix/host" pkg-config

# The CMake package, as the README shows it: the one target brings tbplatform and the headers.
mkdir "$prefix/cmake-host"
cat >"$prefix/cmake-host/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.16)
project(host C)
find_package(TolvaBadge 1 REQUIRED)
add_executable(host "$src/examples/host_window.c")
target_link_libraries(host PRIVATE TolvaBadge::TolvaBadge)
set_target_properties(host PROPERTIES SKIP_BUILD_RPATH ON)
EOF
cmake -S "$prefix/cmake-host" -B "$prefix/cmake-host/build" -DCMAKE_PREFIX_PATH="$prefix" \
  >"$prefix/cmake.log" 2>&1 && cmake --build "$prefix/cmake-host/build" >>"$prefix/cmake.log" 2>&1 || {
  cat "$prefix/cmake.log" >&2
  fail "a host linking TolvaBadge::TolvaBadge did not build"
}
check_host "$prefix/cmake-host/build/host" CMake
echo "install_check: ok"
