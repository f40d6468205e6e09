#!/bin/sh
# Checks a udev rules file: its form (comma-separated KEY op "value" pairs, octal modes), that the
# groups it names exist, the access policy (the seat's user through TAG+="uaccess" on every rule;
# ttys keep their group), and the file the way udev reads it:
#   - with `udevadm verify` (systemd 254 and later) where udevadm has it;
#   - otherwise, as root with a private mount namespace (unshare), by letting `udevadm test` load
#     the file in place of /etc/udev/rules.d and failing on any message about it. /dev, /run/udev
#     and the other rules directories are replaced by empty scratch mounts inside the namespace,
#     so nothing of the machine's devices or udev state is touched.
# Exits 77 (skipped) with a message when neither can run.
#
#   scripts/check-udev-rules.sh RULES_FILE
set -eu

rules=${1:?usage: check-udev-rules.sh RULES_FILE}
[ -f "$rules" ] || { echo "check-udev-rules: $rules: no such file" >&2; exit 1; }
rules=$(cd "$(dirname "$rules")" && pwd)/$(basename "$rules")
name=$(basename "$rules")

skip() {
  echo "check-udev-rules: form and groups checked; the check by udev itself skipped: $*"
  exit 77
}

# The form that older udev versions accept silently: a missing comma drops the rest of a rule.
pair='[A-Z_]+(\{[^}]*\})?(==|!=|\+=|-=|:=|=)"[^"]*"'
bad=$(grep -nvE "^[[:space:]]*(#.*)?$|^[[:space:]]*$pair([[:space:]]*,[[:space:]]*$pair)*[[:space:]]*$" "$rules" || true)
[ -z "$bad" ] || { printf '%s\n' "$bad" >&2; echo "check-udev-rules: $rules: malformed rule lines above" >&2; exit 1; }
bad=$(grep -nE 'MODE[:]?="' "$rules" | grep -vE 'MODE[:]?="0?[0-7]{3}"' || true)
[ -z "$bad" ] || { printf '%s\n' "$bad" >&2; echo "check-udev-rules: $rules: a mode that is no octal number" >&2; exit 1; }

# Every group the rules assign must exist (Debian's base-passwd has plugdev).
for group in $(sed -n '/^[[:space:]]*#/d; s/.*GROUP[:+]*="\([^"]*\)".*/\1/p' "$rules" | sort -u); do
  getent group "$group" >/dev/null || { echo "check-udev-rules: group $group does not exist" >&2; exit 1; }
done

# The access policy: every rule gives the seat's user access (TAG+="uaccess"), and no rule takes a
# tty from the group the machine gives it (dialout on Debian, which services of serial ports join).
bad=$(grep -nE '^[[:space:]]*[A-Z]' "$rules" | grep -v 'TAG+="uaccess"' || true)
[ -z "$bad" ] || { printf '%s\n' "$bad" >&2; echo "check-udev-rules: $rules: a rule without TAG+=\"uaccess\"" >&2; exit 1; }
bad=$(grep -nE 'SUBSYSTEM=="tty"' "$rules" | grep -E 'GROUP[:]?=|MODE[:]?=|OWNER[:]?=' || true)
[ -z "$bad" ] || { printf '%s\n' "$bad" >&2; echo "check-udev-rules: $rules: a rule changes the owner, group or mode of ttys" >&2; exit 1; }

command -v udevadm >/dev/null 2>&1 || skip "udevadm not found (Debian package udev)"

if udevadm verify --help >/dev/null 2>&1; then
  udevadm verify --resolve-names=never "$rules"
  echo "check-udev-rules: ok ($name, udevadm verify)"
  exit 0
fi

version=$(udevadm --version 2>/dev/null || echo "?")
[ "$(id -u)" -eq 0 ] || skip "udevadm $version has no 'verify', and 'udevadm test' needs root"
command -v unshare >/dev/null 2>&1 || skip "udevadm $version has no 'verify', and unshare is not available"
unshare -m true 2>/dev/null || skip "udevadm $version has no 'verify', and no private mount namespace may be made here"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/rules" "$work/empty"
cp "$rules" "$work/rules/"
# /sys/class/mem/null exists on every Linux machine and none of the rules under test match it;
# the run only loads the rules and reports what it finds wrong in them.
# shellcheck disable=SC2016
unshare -m sh -c '
  set -e
  for dir in /dev /run/udev; do mkdir -p "$dir"; mount -t tmpfs none "$dir"; done
  for dir in /usr/lib/udev/rules.d /lib/udev/rules.d /usr/local/lib/udev/rules.d /run/udev/rules.d; do
    if [ -d "$dir" ]; then mount --bind "$1/empty" "$dir"; fi
  done
  mkdir -p /etc/udev/rules.d
  mount --bind "$1/rules" /etc/udev/rules.d
  udevadm test --action=add /sys/class/mem/null
' sh "$work" >"$work/log" 2>&1 || {
  cat "$work/log" >&2
  echo "check-udev-rules: udevadm test failed" >&2
  exit 1
}
grep -q "Reading rules file: /etc/udev/rules.d/$name" "$work/log" || {
  cat "$work/log" >&2
  echo "check-udev-rules: udevadm did not read $name" >&2
  exit 1
}
if grep -F "/etc/udev/rules.d/$name:" "$work/log" >&2; then
  echo "check-udev-rules: udevadm $version reports the problems above in $name" >&2
  exit 1
fi
echo "check-udev-rules: ok ($name read by udevadm $version without a complaint; udevadm verify needs systemd 254)"
