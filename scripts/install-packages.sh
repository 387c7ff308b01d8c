#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the example need (as root).
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config
  libssl-dev zlib1g-dev libzip-dev libcurl4-openssl-dev
  libxml2-dev libxslt1-dev libldap2-dev ldap-utils slapd
  qt6-base-dev qt6-pdf-dev
  libgtest-dev libgmock-dev
  libp11-kit-dev libpcsclite-dev pcscd softhsm2 opensc
  vsmartcard-vpcd vsmartcard-vpicc python3-pycryptodome
  dbus-daemon dbus-bin
  openjdk-17-jdk-headless
  python3 curl libxml2-utils
)
# The fuzz build (fuzz/run.sh) alone needs clang and its sanitizer and libFuzzer runtimes: --fuzz.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
if [ "${1:-}" = "--fuzz" ]; then PACKAGES+=("${FUZZ_PACKAGES[@]}"); fi
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # slapd: no default database, and no system daemon started by its postinst; the tests run
  # their own on loopback.
  echo 'slapd slapd/no_configuration boolean true' | debconf-set-selections
  [ -e /usr/sbin/policy-rc.d ] || { printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d; chmod +x /usr/sbin/policy-rc.d; }
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
