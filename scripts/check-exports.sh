#!/bin/sh
# Checks the export sets of a build:
#   libTolvaBadge.so    exactly the 31 plain names;
#   libVCTolvaBadge.so  exactly the 27 decorated names NAME@@N (N = argument bytes: 8 per
#                       pointer-sized argument on x86-64 as fixed by the interface, 4 per
#                       argument on i386);
#   cardprobe           (when built) imports every TB function by its decorated version.
#   win64, win32: TolvaBadge.dll and VCTolvaBadge.dll of a Windows build (their export tables,
#   read with objdump -p; win32: the stdcall decorations of the i386 build), and cardprobe.exe
#   importing the decorated names.
# Usage: scripts/check-exports.sh BUILD_DIR [64|32|win64|win32]   (word size; default 64)
set -eu

build=${1:?usage: check-exports.sh BUILD_DIR [64|32|win64|win32]}
bits=${2:-64}

plain="TBInitialize TBUninitialize TBGetVersion TBModelsSupported TBPortsAvailable
TBUSBCOMPort TBStart TBStartCallBack TBStop TBGetAllStatus TBGetCurrentOperation
TBGetCardStatus TBIsWriter TBIsCoercitivitySupported TBIsTrackSupported TBGetWorkingTrack
TBGetWorkingCoercitivity TBGetWriteTimeout TBSetTrack TBSetCoercitivity TBSetWriteTimeout
TBWriteCard TBEjectFront TBEjectBack TBStopWriteOperation TBSetCheckCrc TBGetCheckCrc
TBSetTvCrypt TBGetTvCrypt TBGetLastCardData TBGetLastError"

case "$bits" in
64 | win64)
  decorated="TBInitialize@@0 TBUninitialize@@0 TBGetVersion@@0 TBModelsSupported@@12
TBPortsAvailable@@12 TBUSBCOMPort@@12 TBStart@@28 TBStartCallBack@@28 TBStop@@4
TBGetAllStatus@@24 TBGetCurrentOperation@@4 TBGetCardStatus@@4 TBIsWriter@@4
TBIsCoercitivitySupported@@8 TBIsTrackSupported@@8 TBgetWorkingTrack@@4
TBgetWorkingCoercitivity@@4 TBGetWriteTimeout@@4 TBSetTrack@@8 TBSetCoercitivity@@8
TBSetWriteTimeout@@8 TBWriteCard@@12 TBEjectFront@@4 TBEjectBack@@4 TBStopWriteOperation@@4
TBGetLastCardData@@16 TBGetLastError@@16"
  elfclass=ELF64 pe_format=pei-x86-64 ;;
32 | win32)
  decorated="TBInitialize@@0 TBUninitialize@@0 TBGetVersion@@0 TBModelsSupported@@8
TBPortsAvailable@@8 TBUSBCOMPort@@8 TBStart@@16 TBStartCallBack@@16 TBStop@@4
TBGetAllStatus@@20 TBGetCurrentOperation@@4 TBGetCardStatus@@4 TBIsWriter@@4
TBIsCoercitivitySupported@@8 TBIsTrackSupported@@8 TBgetWorkingTrack@@4
TBgetWorkingCoercitivity@@4 TBGetWriteTimeout@@4 TBSetTrack@@8 TBSetCoercitivity@@8
TBSetWriteTimeout@@8 TBWriteCard@@8 TBEjectFront@@4 TBEjectBack@@4 TBStopWriteOperation@@4
TBGetLastCardData@@12 TBGetLastError@@12"
  elfclass=ELF32 pe_format=pei-i386 ;;
*)
  echo "check-exports: word size must be 64, 32, win64 or win32, not '$bits'" >&2
  exit 2 ;;
esac

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

case "$bits" in win*)
  objdump=objdump # binutils reads both PE formats
  # The names of a PE file's export table, one a line.
  pe_exports() {
    "$objdump" -p "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
      sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort
  }
  check_pe() { # label file expected-list
    if ! "$objdump" -f "$2" | grep -q "file format $pe_format\$"; then
      echo "FAIL $1 is not a $pe_format Windows image" >&2
      failed=1
      return
    fi
    printf '%s\n' $3 | sort >"$tmp/expected"
    pe_exports "$2" >"$tmp/actual"
    if diff -u "$tmp/expected" "$tmp/actual" >"$tmp/diff"; then
      echo "ok   $1: $(wc -l <"$tmp/actual") exports as expected"
    else
      echo "FAIL $1: export set differs (- missing, + unexpected):" >&2
      sed -n '3,$p' "$tmp/diff" | grep '^[-+]' >&2 || true
      failed=1
    fi
  }
  check_pe TolvaBadge.dll "$build/bin/TolvaBadge.dll" "$plain"
  check_pe VCTolvaBadge.dll "$build/bin/VCTolvaBadge.dll" "$(printf '%s\n' $decorated | sed 's/@@/@/')"
  # cardprobe.exe: every TB function it imports comes from VCTolvaBadge.dll by its decorated name.
  probe="$build/bin/cardprobe.exe"
  if [ -f "$probe" ]; then
    "$objdump" -p "$probe" | awk '/DLL Name:/ { dll = $3 } $NF ~ /^TB/ { print dll, $NF }' | sort >"$tmp/imports"
    printf '%s\n' $decorated | sed 's/@@/@/' | sort >"$tmp/decorated"
    if [ ! -s "$tmp/imports" ] || awk '$1 != "VCTolvaBadge.dll"' "$tmp/imports" | grep -q . ||
      awk '{ print $2 }' "$tmp/imports" | grep -vxF -f "$tmp/decorated" | grep -q .; then
      echo "FAIL cardprobe.exe imports:" >&2
      cat "$tmp/imports" >&2
      failed=1
    else
      echo "ok   cardprobe.exe: $(wc -l <"$tmp/imports") imports from VCTolvaBadge.dll, all by decorated name"
    fi
  fi
  exit "$failed" ;;
esac

find_file() {
  for d in "$build" "$build/lib" "$build/bin" "$build/console"; do
    if [ -f "$d/$1" ]; then
      echo "$d/$1"
      return 0
    fi
  done
  return 1
}

# The defined dynamic symbols of a library, one name a line. The absolute symbols that only
# name a version node (nm shows node "28" as "28@@28") are not exports and are left out.
exports_of() {
  nm -D --defined-only --format=posix "$1" |
    awk '{ name = $1; type = $2
           if (type == "A") { split(name, p, "@"); if (p[1] == p[length(p)]) next }
           print name }' | sort
}

check_class() {
  if ! readelf -h "$1" | grep -q "Class: *$elfclass"; then
    echo "FAIL $1 is not $elfclass" >&2
    failed=1
  fi
}

compare() { # label library expected-list
  printf '%s\n' $3 | sort >"$tmp/expected"
  exports_of "$2" >"$tmp/actual"
  if diff -u "$tmp/expected" "$tmp/actual" >"$tmp/diff"; then
    echo "ok   $1: $(wc -l <"$tmp/actual") exports as expected"
  else
    echo "FAIL $1: export set differs (- missing, + unexpected):" >&2
    sed -n '3,$p' "$tmp/diff" | grep '^[-+]' >&2 || true
    failed=1
  fi
}

lib=$(find_file libTolvaBadge.so) || { echo "FAIL libTolvaBadge.so not found in $build" >&2; exit 1; }
check_class "$lib"
compare libTolvaBadge.so "$lib" "$plain"

vclib=$(find_file libVCTolvaBadge.so) || { echo "FAIL libVCTolvaBadge.so not found in $build" >&2; exit 1; }
check_class "$vclib"
compare libVCTolvaBadge.so "$vclib" "$decorated"

# cardprobe: every TB function it imports must be bound to its decorated version, and its
# version needs must name libVCTolvaBadge.so.
if probe=$(find_file cardprobe); then
  check_class "$probe"
  nm -D --undefined-only --format=posix "$probe" | awk '$1 ~ /^TB/ { print $1 }' | sort >"$tmp/imports"
  bad=0
  while read -r sym; do
    name=${sym%%@*}
    want=$(printf '%s\n' $decorated | grep "^$name@@" | sed 's/@@/@/') || true
    if [ -z "$want" ] || [ "$sym" != "$want" ]; then
      echo "FAIL cardprobe imports $sym (expected ${want:-no such export})" >&2
      bad=1
    fi
  done <"$tmp/imports"
  if ! readelf -V "$probe" | grep -q 'File: libVCTolvaBadge.so'; then
    echo "FAIL cardprobe has no version needs on libVCTolvaBadge.so" >&2
    bad=1
  fi
  if [ ! -s "$tmp/imports" ]; then
    echo "FAIL cardprobe imports no TB function" >&2
    bad=1
  fi
  if [ "$bad" -eq 0 ]; then
    echo "ok   cardprobe: $(wc -l <"$tmp/imports") imports, all by decorated name"
  else
    failed=1
  fi
fi

exit "$failed"
