#!/bin/sh
# Installs the Debian packages the project needs to build and test, only those that dpkg does
# not report as installed. Run as root (or through sudo); as another user it only lists what is
# missing and fails when something is.
#
#   scripts/setup-packages.sh           install what is missing
#   scripts/setup-packages.sh --list    print the package list and exit
#   scripts/setup-packages.sh --windows install what the Windows step needs (scripts/test-windows.sh)
#   scripts/setup-packages.sh --all     both, in one run of apt (the whole suite, scripts/test.sh)
set -eu

# The second line is for the packages and their checks: CPack's dependency scan and Debian's
# build flags (file, dpkg-dev), the package check (lintian), the manual pages (groff-base), the
# API reference (doxygen), the Python binding's tests (python3-pytest) and its offline pip install
# into a virtual environment (python3-venv, python3-pip, python3-setuptools, python3-wheel), the
# udev rules (udev), the fuzzers (clang, libclang-rt-14-dev), the 32-bit cardprobe under user-mode
# emulation (qemu-user), the browser tests of the reader
# service's page (chromium; their npm packages come from scripts/setup-npm.sh), the service's
# Python client over WebSocket (python3-websockets), the check of the service's systemd units and
# system user (systemd: systemd-analyze, systemd-sysusers; procps: the /bin/kill they run). The
# third line is the reader service's build (Boost's Asio, Beast and property_tree, nlohmann-json,
# OpenSSL for the card tokens, libsystemd for socket activation, libmosquitto for the site bridge)
# and the site bridge's tests (mosquitto, python3-paho-mqtt, openssl for their test CA).
PACKAGES="build-essential cmake g++ g++-multilib binutils pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev libudev-dev
file dpkg-dev lintian groff-base doxygen python3 python3-pytest python3-venv python3-pip python3-setuptools python3-wheel udev clang
libclang-rt-14-dev qemu-user chromium python3-websockets systemd procps
libboost-dev nlohmann-json3-dev libssl-dev libsystemd-dev libmosquitto-dev mosquitto python3-paho-mqtt openssl"

# The Windows step only: the mingw-w64 cross compilers (posix threads) for x86-64 and i686, Wine
# to run their output (wine64, and wine32 from the i386 architecture, added when missing), and
# gcc-multilib for the 32-bit preload library of the serial test.
WINDOWS_PACKAGES="g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 g++-mingw-w64-i686-posix
binutils-mingw-w64-i686 wine64 wine32:i386 gcc-multilib googletest"

case "${1:-}" in
--windows) PACKAGES=$WINDOWS_PACKAGES; shift ;;
--all) PACKAGES="$PACKAGES $WINDOWS_PACKAGES"; shift ;;
esac

if [ "${1:-}" = "--list" ]; then
  echo "$PACKAGES"
  exit 0
fi

missing=""
for p in $PACKAGES; do
  if ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed'; then
    missing="$missing $p"
  fi
done

if [ -z "$missing" ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup-packages: missing packages:$missing" >&2
  echo "setup-packages: run this script as root (for example with sudo) to install them" >&2
  exit 1
fi

echo "setup-packages: installing$missing"
export DEBIAN_FRONTEND=noninteractive
case "$missing" in
*:i386*)
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386 ;;
esac
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
