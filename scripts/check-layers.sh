#!/bin/sh
# Fails when a source file includes a header of a layer above its own. The layers, from the
# bottom: platform (and the public headers in include/), transport, framework, drivers, context,
# interface. A device family (drivers/<family>/) includes no other family. console/ and tools/
# use only the public headers (and their own files).
#
#   scripts/check-layers.sh [SOURCE-DIR]
set -eu
cd "${1:-$(dirname "$0")/..}"

rank() {
  case $1 in
    platform) echo 0 ;;
    transport) echo 1 ;;
    framework) echo 2 ;;
    drivers) echo 3 ;;
    context) echo 4 ;;
    interface) echo 5 ;;
    *) echo "" ;;
  esac
}

status=0
for file in $(git ls-files '*.h' '*.cpp' '*.c' 2>/dev/null || find . -name '*.[ch]' -o -name '*.cpp'); do
  dir=${file%%/*}
  case $dir in
    platform | transport | framework | drivers | context | interface | console | tools) ;;
    *) continue ;;
  esac
  grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" | while IFS= read -r line; do
    target=$(printf '%s\n' "$line" | sed 's/.*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/')
    tdir=${target%%/*}
    [ "$tdir" = "$target" ] && continue # a header beside the file, or a public one from include/
    case $dir in
      console | tools)
        echo "$file:${line%%:*}: includes $target: console and tools use only the public headers"
        exit 1 ;;
    esac
    trank=$(rank "$tdir")
    [ -n "$trank" ] || continue
    if [ "$trank" -gt "$(rank "$dir")" ]; then
      echo "$file:${line%%:*}: includes $target, a layer above $dir"
      exit 1
    fi
    if [ "$dir" = drivers ] && [ "$tdir" = drivers ]; then
      family=$(printf '%s\n' "$file" | cut -d/ -f2)
      tfamily=$(printf '%s\n' "$target" | cut -d/ -f2)
      case $file in drivers/*/*) ;; *) family="" ;; esac
      case $target in drivers/*/*) ;; *) tfamily="" ;; esac
      if [ -n "$family" ] && [ -n "$tfamily" ] && [ "$family" != "$tfamily" ]; then
        echo "$file:${line%%:*}: includes $target, a header of another device family"
        exit 1
      fi
    fi
  done || status=1
done
[ $status -eq 0 ] && echo "check-layers: every include goes down"
exit $status
