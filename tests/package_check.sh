#!/bin/bash
# The Debian packages of a build configured with TB_DEBIAN_PACKAGES=ON: made with cpack into a
# scratch directory, checked by lintian (an error or a warning fails), unpacked with dpkg -x into a
# scratch root (nothing is installed on the machine), and checked for what their users rely on:
# each file in its package, SONAMEs and links in the multiarch directory, the export sets, no
# run-time path, the hardening flags, dependencies (libudev1 exactly when the libraries link
# libudev), shlibs and the ldconfig trigger, copyright and changelog, manual pages of sections 1
# and 3, the API reference, the programs' --help and --version, every installed file in some
# package; then the C examples are built against the unpacked files with pkg-config and with the
# CMake package, and run, one of them reading a card from the packaged simulator; the Python
# binding is loaded from its package. Where the build has the reader service, its package
# tolvabadged too: its systemd units checked by systemd-analyze, its system user made by
# systemd-sysusers in a scratch root, its configuration a conffile, and the packaged daemon
# serving the C socket client.
#
# Usage: package_check.sh BUILD_DIR SOURCE_DIR [CPACK]   (exit 77: a tool it needs is missing)
set -eu

build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
cpack=${3:-cpack}

skip() {
  echo "package_check: skipped: $*"
  exit 77
}
fail() {
  echo "package_check: $*" >&2
  exit 1
}
for tool in dpkg-deb dpkg-shlibdeps dpkg-architecture readelf cc pkg-config cmake gzip lintian; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool not found (scripts/setup-packages.sh)"
done

work=$(mktemp -d)
sim_pid=""
daemon_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

[ -f "$build/CPackConfig.cmake" ] || fail "$build was not configured with -DTB_DEBIAN_PACKAGES=ON"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$version" ] || fail "no CPACK_PACKAGE_VERSION in $build/CPackConfig.cmake"
major=${version%%.*}
runtime=libtolvabadge$major
packages="$runtime libtolvabadge-dev libtolvabadge-doc tolvabadge-tools tolvabadge-udev python3-tolvabadge"
libraries="TolvaBadge VCTolvaBadge tbplatform"
libdir=lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# The reader service's package, where the build has the daemon (its dependencies found).
service=no
if grep -q '^set(CPACK_COMPONENTS_ALL ".*service' "$build/CPackConfig.cmake"; then
  service=yes
  packages="$packages tolvabadged"
fi

# 1. The packages.
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  fail "cpack failed"
}
deb() { # package name: its file
  local f
  for f in "$work"/out/*.deb; do
    if [ "$(dpkg-deb -f "$f" Package)" = "$1" ]; then
      echo "$f"
      return 0
    fi
  done
  fail "no package $1 among: $(cd "$work/out" && ls ./*.deb)"
}
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
root=$work/root
mkdir -p "$work/pkg" "$work/control" "$root"
for p in $packages; do
  f=$(deb "$p")
  echo "== $(basename "$f")"
  dpkg-deb -f "$f" Package Version Architecture Depends Recommends
  dpkg-deb -c "$f" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print "   " $0 }' | grep -v '/$'
  dpkg-deb -x "$f" "$work/pkg/$p"
  dpkg-deb -x "$f" "$root"
done
full_version=$(field "$runtime" Version)

# 2. lintian: no error and no warning (overrides, each with its reason, are in the packages).
lintian --fail-on error,warning "$work"/out/*.deb >"$work/lintian.log" 2>&1 || {
  cat "$work/lintian.log" >&2
  fail "lintian reports the errors or warnings above"
}
echo "ok   lintian: $(grep -c . "$work/lintian.log" || true) notes below warning level"

# 3. Each file in its package.
in_package() { # package, then paths under /usr: each must be there (a file or a link)
  local p=$1 path
  shift
  for path in "$@"; do
    [ -e "$work/pkg/$p/usr/$path" ] || [ -L "$work/pkg/$p/usr/$path" ] || fail "$p lacks /usr/$path"
  done
}
for lib in $libraries; do
  so=$libdir/lib$lib.so
  in_package "$runtime" "$so.$major" "$so.$version"
  in_package libtolvabadge-dev "$so"
  [ -L "$work/pkg/$runtime/usr/$so.$major" ] || fail "/usr/$so.$major is not a link"
  [ "$(readlink "$work/pkg/$runtime/usr/$so.$major")" = "lib$lib.so.$version" ] || fail "/usr/$so.$major points elsewhere"
  [ "$(readlink "$work/pkg/libtolvabadge-dev/usr/$so")" = "lib$lib.so.$major" ] || fail "/usr/$so is no link to .so.$major"
  soname=$(readelf -d "$work/pkg/$runtime/usr/$so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "lib$lib.so.$major" ] || fail "lib$lib has SONAME '$soname'"
  [ ! -e "$work/pkg/$runtime/usr/$so" ] || fail "$runtime holds the development link /usr/$so"
done
in_package libtolvabadge-dev include/TolvaBadge.h include/tbplatform.h "$libdir/pkgconfig/tolvabadge.pc" \
  "$libdir/cmake/TolvaBadge/TolvaBadgeConfig.cmake" "$libdir/cmake/TolvaBadge/TolvaBadgeConfigVersion.cmake" \
  "$libdir/cmake/TolvaBadge/TolvaBadgeTargets.cmake" share/man/man3/TolvaBadge.h.3.gz share/man/man3/TBStart.3.gz \
  share/man/man3/tbplatform.h.3.gz share/man/man3/GetLastStartError.3.gz share/man/man3/tb_list_serial_ports.3.gz
# Pages of the library's own functions only (none for the message API's Windows names or the
# types), each opening at its function, not a link to its header's page.
for page in MSG GetMessageW DispatchMessageW HWND; do
  [ ! -e "$work/pkg/libtolvabadge-dev/usr/share/man/man3/$page.3.gz" ] || fail "a manual page $page.3"
done
gzip -dc "$work/pkg/libtolvabadge-dev/usr/share/man/man3/TBStart.3.gz" | grep -q '^TBStart \\- Starts a reader' ||
  fail "TBStart.3 does not open at TBStart"
in_package libtolvabadge-doc share/doc/libtolvabadge-doc/html/index.html share/doc/libtolvabadge-doc/README.md \
  share/doc/libtolvabadge-doc/examples/host_callback.c share/doc/libtolvabadge-doc/docs/architecture.md
for p in $packages; do
  in_package "$p" "share/doc/$p/copyright" "share/doc/$p/changelog.Debian.gz"
  gzip -dc "$work/pkg/$p/usr/share/doc/$p/changelog.Debian.gz" | head -1 | grep -q "^tolvabadge ($full_version) " ||
    fail "$p: the changelog's latest entry is not $full_version"
done
in_package tolvabadge-tools bin/cardprobe bin/tolvasim share/man/man1/cardprobe.1.gz share/man/man1/tolvasim.1.gz
in_package tolvabadge-udev lib/udev/rules.d/70-tolvabadge.rules
in_package python3-tolvabadge lib/python3/dist-packages/tolvabadge/__init__.py \
  lib/python3/dist-packages/tolvabadge/reader.py lib/python3/dist-packages/tolvabadge/py.typed
if find "$work/pkg" -name '__pycache__' | grep -q .; then fail "compiled Python files in a package"; fi

if [ "$service" = yes ]; then
  in_package tolvabadged sbin/tolvabadged share/man/man8/tolvabadged.8.gz lib/systemd/system/tolvabadged.service \
    lib/systemd/system/tolvabadged.socket lib/systemd/system/tolvabadged-ws.socket lib/sysusers.d/tolvabadged.conf
  [ -f "$work/pkg/tolvabadged/etc/tolvabadge/tolvabadged.conf" ] || fail "tolvabadged lacks /etc/tolvabadge/tolvabadged.conf"
fi

# Everything `cmake --install` lays out is in some package, and nothing more (/etc included: the
# installation goes to a scratch DESTDIR).
DESTDIR="$work/full" cmake --install "$build" --prefix /usr >/dev/null
(cd "$work/full" && find . ! -type d | sort) >"$work/installed"
(cd "$root" && find . ! -type d | sort) >"$work/packaged"
diff -u "$work/installed" "$work/packaged" >&2 || fail "installed and packaged files differ (- installed only, + packaged only)"

# 4. The libraries where the loader finds them: no run-time path; the export sets; the hardening
#    flags (bind-now and relro, stack protector, fortified calls).
programs="bin/cardprobe bin/tolvasim"
[ "$service" = no ] || programs="$programs sbin/tolvabadged"
for f in "$libdir/libTolvaBadge.so.$version" "$libdir/libVCTolvaBadge.so.$version" "$libdir/libtbplatform.so.$version" \
  $programs; do
  dynamic=$(readelf -d "$root/usr/$f")
  if echo "$dynamic" | grep -q 'RPATH\|RUNPATH'; then fail "/usr/$f has a run-time path"; fi
  echo "$dynamic" | grep -q 'FLAGS.*\bNOW\b' || fail "/usr/$f is not linked with -z now"
  readelf -lW "$root/usr/$f" | grep -q GNU_RELRO || fail "/usr/$f is not linked with -z relro"
  symbols=$(readelf --dyn-syms -W "$root/usr/$f")
  echo "$symbols" | grep -q '__stack_chk_fail' || fail "/usr/$f is not built with the stack protector"
  echo "$symbols" | grep -qE '__[a-z_]+_chk(@|$| )' || fail "/usr/$f calls no fortified function (_FORTIFY_SOURCE)"
done
bits=64
readelf -h "$root/usr/$libdir/libTolvaBadge.so.$version" | grep -q 'Class: *ELF32' && bits=32
# check-exports.sh looks for BUILD/lib and BUILD/bin.
mkdir "$work/exports"
ln -s "$root/usr/$libdir" "$work/exports/lib"
ln -s "$root/usr/bin" "$work/exports/bin"
"$src/scripts/check-exports.sh" "$work/exports" "$bits"

# 5. Dependencies, shlibs, ldconfig.
depends_on() { # package, dependency as it must appear in Depends
  case ", $(field "$1" Depends), " in
    *", $2, "*) ;;
    *) fail "$1 does not depend on '$2': $(field "$1" Depends)" ;;
  esac
}
[ "$(field "$runtime" Recommends)" = tolvabadge-udev ] || fail "$runtime does not recommend tolvabadge-udev"
for p in libtolvabadge-dev tolvabadge-tools python3-tolvabadge; do
  depends_on "$p" "$runtime (= $full_version)"
done
needs_udev=no
for lib in $libraries; do
  if readelf -d "$root/usr/$libdir/lib$lib.so.$version" | grep -q 'NEEDED.*\[libudev\.so\.1\]'; then needs_udev=yes; fi
done
case "$(field "$runtime" Depends)" in
  *libudev1*) [ "$needs_udev" = yes ] || fail "$runtime depends on libudev1 though no library links it" ;;
  *) [ "$needs_udev" = no ] || fail "the libraries link libudev but $runtime does not depend on libudev1" ;;
esac
echo "ok   libudev: linked $needs_udev, and so in the dependencies"
case "$(field "$runtime" Depends)" in *libstdc++6*) ;; *) fail "$runtime does not depend on libstdc++6" ;; esac
case "$(field tolvabadge-tools Depends)" in *libc6*) ;; *) fail "tolvabadge-tools does not depend on libc6" ;; esac
depends_on python3-tolvabadge "python3 (>= 3.7)"
for p in libtolvabadge-doc tolvabadge-udev python3-tolvabadge; do
  [ "$(field "$p" Architecture)" = all ] || fail "$p is not Architecture: all"
done
dpkg-deb --ctrl-tarfile "$(deb "$runtime")" | tar -x -C "$work" ./shlibs ./triggers
for lib in $libraries; do
  grep -qx "lib$lib $major $runtime (>= $full_version)" "$work/shlibs" || fail "shlibs lacks lib$lib: $(cat "$work/shlibs")"
done
grep -qx 'activate-noawait ldconfig' "$work/triggers" || fail "$runtime does not activate the ldconfig trigger"
# The udev rules are applied to the devices present when the package comes and when it goes.
for script in postinst postrm; do
  dpkg-deb --ctrl-tarfile "$(deb tolvabadge-udev)" | tar -x -O "./$script" | grep -q 'udevadm trigger' ||
    fail "tolvabadge-udev: its $script does not re-trigger the devices"
done
if [ "$service" = yes ]; then
  depends_on tolvabadged "$runtime (= $full_version)"
  depends_on tolvabadged "systemd | systemd-standalone-sysusers | systemd-sysusers"
  depends_on tolvabadged procps
  # Type=notify: the daemon must tell systemd it is ready, through libsystemd.
  readelf -d "$root/usr/sbin/tolvabadged" | grep -q 'NEEDED.*\[libsystemd\.so\.0\]' ||
    fail "tolvabadged does not link libsystemd (Type=notify and socket activation need it)"
  depends_on_libsystemd=no
  case "$(field tolvabadged Depends)" in *libsystemd0*) depends_on_libsystemd=yes ;; esac
  [ "$depends_on_libsystemd" = yes ] || fail "tolvabadged does not depend on libsystemd0: $(field tolvabadged Depends)"
  # The configuration is a conffile: an administrator's changes survive upgrades.
  dpkg-deb --ctrl-tarfile "$(deb tolvabadged)" | tar -x -O ./conffiles | grep -qx /etc/tolvabadge/tolvabadged.conf ||
    fail "tolvabadged: /etc/tolvabadge/tolvabadged.conf is not a conffile"
  # The system user is made, the units enabled and started (when systemd runs) as debhelper's
  # scripts do it.
  script=$(dpkg-deb --ctrl-tarfile "$(deb tolvabadged)" | tar -x -O ./postinst)
  for call in 'systemd-sysusers /usr/lib/sysusers.d/tolvabadged.conf' 'deb-systemd-helper enable' 'deb-systemd-invoke'; do
    case "$script" in *"$call"*) ;; *) fail "tolvabadged: its postinst does not call $call" ;; esac
  done
  dpkg-deb --ctrl-tarfile "$(deb tolvabadged)" | tar -x -O ./prerm | grep -q 'deb-systemd-invoke stop' ||
    fail "tolvabadged: its prerm does not stop the units"
  dpkg-deb --ctrl-tarfile "$(deb tolvabadged)" | tar -x -O ./postrm | grep -q 'deb-systemd-helper purge' ||
    fail "tolvabadged: its postrm does not forget the units on purge"
fi
# The Python package compiles its module when installed and removes what was compiled when it
# goes: its scripts run here on a copy of the module (py3compile and py3clean out of the PATH, so
# that the fallbacks run; the real tools are Debian's and take the package's file list).
pyctl=$work/pyctl
mkdir -p "$pyctl/module" "$pyctl/bin"
dpkg-deb -e "$(deb python3-tolvabadge)" "$pyctl/control"
cp "$root/usr/lib/python3/dist-packages/tolvabadge/"*.py "$pyctl/module/"
for script in postinst prerm; do
  grep -q "py3$( [ $script = postinst ] && echo compile || echo clean) -p python3-tolvabadge" "$pyctl/control/$script" ||
    fail "python3-tolvabadge: its $script does not call Debian's tool"
  sed "s|/usr/lib/python3/dist-packages/tolvabadge|$pyctl/module|" "$pyctl/control/$script" >"$pyctl/$script"
done
ln -s "$(python3 -c 'import sys; print(sys.executable)')" "$pyctl/bin/python3"
for tool in find rm; do ln -s "$(command -v $tool)" "$pyctl/bin/$tool"; done
PATH=$pyctl/bin "$(command -v sh)" "$pyctl/postinst" configure || fail "python3-tolvabadge: postinst failed"
[ -n "$(find "$pyctl/module/__pycache__" -name 'reader.*.pyc' 2>/dev/null)" ] || fail "postinst compiled nothing"
PATH=$pyctl/bin "$(command -v sh)" "$pyctl/prerm" remove || fail "python3-tolvabadge: prerm failed"
[ ! -e "$pyctl/module/__pycache__" ] || fail "prerm left __pycache__ behind"

# The maintainer scripts are not run here (nothing is installed); their syntax is checked.
for p in $packages; do
  dpkg-deb -e "$(deb "$p")" "$work/control/$p"
  case $p in
    "$runtime") for script in postinst postrm; do [ ! -e "$work/control/$p/$script" ] || fail "$p has a $script"; done ;;
  esac
  for script in preinst postinst prerm postrm; do
    f=$work/control/$p/$script
    if [ -e "$f" ]; then
      [ -x "$f" ] || fail "$p: $script is not executable"
      sh -n "$f" || fail "$p: $script has a syntax error"
    fi
  done
done

# 6. Manual pages and the programs' --help and --version, run from the root with the unpacked
#    libraries on LD_LIBRARY_PATH (installed, they are where the loader looks).
export LD_LIBRARY_PATH="$root/usr/$libdir"
pages="bin/cardprobe:1 bin/tolvasim:1"
[ "$service" = no ] || pages="$pages sbin/tolvabadged:8"
for entry in $pages; do
  program=${entry%:*}
  section=${entry#*:}
  page=${program#*/}
  gz=$root/usr/share/man/man$section/$page.$section.gz
  gzip -t "$gz" || fail "$page.$section.gz is no gzip file"
  if command -v groff >/dev/null 2>&1; then
    warnings=$(gzip -dc "$gz" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1)
    [ -z "$warnings" ] || fail "$page.$section: $warnings"
  fi
  gzip -dc "$gz" | grep -q "^\.TH $(echo "$page" | tr a-z A-Z) $section .*TolvaBadge $version" ||
    fail "$page.$section has no title line for $version"
  "$root/usr/$program" --help >"$work/help" || fail "$page --help failed"
  grep -qi '^usage: ' "$work/help" || fail "$page --help: $(head -1 "$work/help")"
  out=$("$root/usr/$program" --version) || fail "$page --version failed"
  case "$out" in "$page $version"*) ;; *) fail "$page --version: $out" ;; esac
done

for page in "$root"/usr/share/man/man3/*.3.gz; do
  if command -v groff >/dev/null 2>&1; then
    # A link page names its target relative to the manual's root.
    warnings=$(cd "$root/usr/share/man" && gzip -dc "$page" | sed 's|^\.so \(.*\)|.so \1.gz|' | grep -v '^\.so' |
      LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1)
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
  fi
  target=$(gzip -dc "$page" | sed -n 's|^\.so \(.*\)|\1|p')
  [ -z "$target" ] || [ -e "$root/usr/share/man/$target.gz" ] || fail "$(basename "$page") points at $target, which is missing"
done

# 7. The C examples against the unpacked files: pkg-config, then the CMake package.
pcfile=$root/usr/$libdir/pkgconfig/tolvabadge.pc
grep -qx 'prefix=/usr' "$pcfile" || fail "tolvabadge.pc: $(grep '^prefix=' "$pcfile")"
if grep -q 'rpath' "$pcfile"; then fail "tolvabadge.pc puts a run-time path into its users"; fi
pc() { PKG_CONFIG_PATH="$root/usr/$libdir/pkgconfig" pkg-config --define-variable=prefix="$root/usr" "$@"; }
[ "$(pc --modversion tolvabadge)" = "$version" ] || fail "pkg-config version $(pc --modversion tolvabadge)"
for example in host_window host_callback; do
  # shellcheck disable=SC2046
  cc -Wall -o "$work/$example" "$src/examples/$example.c" $(pc --cflags --libs tolvabadge)
done
for lib in TolvaBadge tbplatform; do
  readelf -d "$work/host_window" | grep -q "NEEDED.*\[lib$lib\.so\.$major\]" || fail "host_window does not need lib$lib.so.$major"
done
out=$(TOLVABADGE_PORTMAP=/nonexistent "$work/host_window")
echo "$out" | grep -q "^version $(echo "$version" | tr -d .)\$" || fail "host_window: $out"
echo "$out" | grep -q '^models: .*LSR-73' || fail "host_window: $out"
TOLVABADGE_PORTMAP=/nonexistent "$work/host_window" --check >"$work/check.txt" || {
  cat "$work/check.txt" >&2
  fail "host_window --check: export codes differ"
}

mkdir "$work/cmake-host"
cat >"$work/cmake-host/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.16)
project(host C)
find_package(TolvaBadge $version REQUIRED)
add_executable(host_window "$src/examples/host_window.c")
target_link_libraries(host_window PRIVATE TolvaBadge::TolvaBadge)
EOF
cmake -S "$work/cmake-host" -B "$work/cmake-host/build" -DCMAKE_PREFIX_PATH="$root/usr" >"$work/cmake.log" 2>&1 &&
  cmake --build "$work/cmake-host/build" >>"$work/cmake.log" 2>&1 || {
  cat "$work/cmake.log" >&2
  fail "a host with find_package(TolvaBadge) did not build"
}
out=$(TOLVABADGE_PORTMAP=/nonexistent "$work/cmake-host/build/host_window")
echo "$out" | grep -q '^models: .*LSR-73' || fail "host_window (CMake): $out"

# The Python binding from its package, finding the unpacked libraries through LD_LIBRARY_PATH.
python=$(command -v /usr/bin/python3 || command -v python3 || true)
if [ -n "$python" ]; then
  out=$(cd "$work" && PYTHONPATH="$root/usr/lib/python3/dist-packages" \
    PYTHONDONTWRITEBYTECODE=1 "$python" -c 'import tolvabadge; print(tolvabadge.__file__); print(tolvabadge.version(), tolvabadge.models())')
  case "$out" in
    "$root/usr/lib/python3/dist-packages/tolvabadge/__init__.py"*"$(echo "$version" | tr -d .) ["*"'LSR-73'"*) ;;
    *) fail "python3-tolvabadge: $out" ;;
  esac
fi

# host_callback reads one card from the packaged simulator: commands in through fd 7, replies
# out through fd 8; the host's lines through fd 9.
mkfifo "$work/sim.in" "$work/sim.out" "$work/host.out"
"$root/usr/bin/tolvasim" --model LSR-73 --port COM5 --map "$work/portmap" --quiet <"$work/sim.in" >"$work/sim.out" &
sim_pid=$!
exec 7>"$work/sim.in" 8<"$work/sim.out"
IFS= read -r -t 20 -u 8 ready || fail "tolvasim did not start"
case "$ready" in "ready COM5 "*) ;; *) fail "tolvasim: $ready" ;; esac
TOLVABADGE_PORTMAP=$work/portmap "$work/host_callback" LSR-73 COM5 1 >"$work/host.out" 2>&1 &
host_pid=$!
exec 9<"$work/host.out"
expect() { # a host line that must come
  local line
  while IFS= read -r -t 20 -u 9 line; do
    [ "$line" = "$1" ] && return 0
  done
  fail "host_callback did not print '$1'"
}
expect "started LSR-73 on COM5"
expect "reader answers"
printf 'swipe t2=4000123456\n' >&7
IFS= read -r -t 20 -u 8 reply || fail "no reply from tolvasim"
case "$reply" in ok*) ;; *) fail "tolvasim: $reply" ;; esac
expect "card: 4000123456"
wait "$host_pid" || fail "host_callback ended with $?"
exec 7>&- 9<&-
wait "$sim_pid" || true
sim_pid=""
# 8. The reader service.
if [ "$service" = yes ]; then
  for tool in systemd-analyze systemd-sysusers; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool not found (the Debian package systemd, scripts/setup-packages.sh)"
  done
  # The units as systemd reads them: `systemd-analyze verify` loads each with the units it names
  # and checks every key and the programs it runs. Without a running systemd (a container, CI)
  # it looks for those programs on the disk, so it runs on a scratch root (--root): the
  # machine's own units (the targets ours refer to), the packages' files over them, and
  # /bin/kill of procps, a dependency of the package (ExecReload). An unknown or misspelt key is
  # only a warning to systemd-analyze: any output fails the check. The manual page the units
  # name is checked above (--man=no: man-db is not needed here).
  vroot=$work/systemd-root
  mkdir -p "$vroot/usr/lib/systemd/system" "$vroot/bin"
  for dir in /lib/systemd/system /usr/lib/systemd/system; do
    if [ -d "$dir" ]; then cp -a "$dir/." "$vroot/usr/lib/systemd/system/"; fi
  done
  cp -a "$root/." "$vroot/"
  [ -x /bin/kill ] || fail "/bin/kill not found (the Debian package procps, scripts/setup-packages.sh)"
  cp /bin/kill "$vroot/bin/kill"
  units=""
  for unit in tolvabadged.service tolvabadged.socket tolvabadged-ws.socket; do
    units="$units $vroot/usr/lib/systemd/system/$unit"
  done
  # shellcheck disable=SC2086
  out=$(systemd-analyze --root="$vroot" --man=no verify $units 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
  # What the sandbox leaves the daemon, for the log (systemd's own scale: lower is tighter).
  exposure=$(systemd-analyze --root="$vroot" security --offline=yes "$vroot/usr/lib/systemd/system/tolvabadged.service" 2>&1 |
    sed -n 's/.*Overall exposure level for tolvabadged.service: //p')
  echo "ok   systemd-analyze verify: tolvabadged.service, .socket, -ws.socket (exposure $exposure)"

  # The system user, made in a scratch root from the machine's users and groups: its own group,
  # in dialout and plugdev.
  mkdir -p "$work/users/etc"
  cp /etc/passwd /etc/group "$work/users/etc/"
  systemd-sysusers --root="$work/users" "$root/usr/lib/sysusers.d/tolvabadged.conf" >"$work/sysusers.log" 2>&1 ||
    fail "systemd-sysusers: $(cat "$work/sysusers.log")"
  grep -q '^tolvabadge:[^:]*:[0-9]*:[0-9]*:[^:]*:/var/lib/tolvabadge:' "$work/users/etc/passwd" ||
    fail "systemd-sysusers made no user tolvabadge: $(cat "$work/sysusers.log")"
  for group in tolvabadge dialout plugdev; do
    grep -q "^$group:" "$work/users/etc/group" || fail "no group $group after systemd-sysusers"
  done
  for group in dialout plugdev; do
    grep -q "^$group:.*[:,]tolvabadge\(,\|\$\)" "$work/users/etc/group" || fail "tolvabadge is not in the group $group"
  done
  echo "ok   systemd-sysusers: user tolvabadge in the groups dialout and plugdev"

  # The packaged daemon with the packaged configuration (every key commented out, so the file
  # must be read without error) serves the C socket client: its welcome, then a clean stop.
  cc -Wall -o "$work/socket_client" "$src/examples/socket_client.c"
  mkfifo "$work/daemon.err"
  "$root/usr/sbin/tolvabadged" --config "$root/etc/tolvabadge/tolvabadged.conf" --socket "$work/tb.sock" \
    --listen none --key-file "$work/key" 2>"$work/daemon.err" &
  daemon_pid=$!
  exec 6<"$work/daemon.err"
  listening=no
  while IFS= read -r -t 20 -u 6 line; do
    echo "   tolvabadged: $line"
    case "$line" in *"listening on $work/tb.sock"*) listening=yes; break ;; esac
  done
  [ "$listening" = yes ] || fail "the packaged tolvabadged did not listen on its socket"
  out=$("$work/socket_client" -s "$work/tb.sock" -n 0) || fail "socket_client: $out"
  case "$out" in "welcome "[0-9a-f]*" last 0"*) ;; *) fail "socket_client: $out" ;; esac
  [ "$(stat -c %a "$work/key")" = 600 ] || fail "the token key has mode $(stat -c %a "$work/key")"
  kill -TERM "$daemon_pid"
  status=0
  wait "$daemon_pid" || status=$?
  daemon_pid=""
  exec 6<&-
  [ "$status" = 0 ] || fail "tolvabadged ended with $status after SIGTERM"
  echo "ok   tolvabadged: the packaged configuration read, the C client welcomed, a clean stop"
fi

echo "package_check: ok ($(cd "$work/out" && ls ./*.deb | sed 's|^\./||' | tr '\n' ' '))"
