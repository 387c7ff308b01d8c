#!/usr/bin/env bash
# Installs the Debian packages Lumadex needs (as root):
#   install-packages.sh           what building and running need
#   install-packages.sh --tests   that, and the peers the tests start (daemons, tokens, tools)
#   install-packages.sh --fuzz    that, and clang for the fuzz build
set -euo pipefail

# Building and running. The library's Java entry points compile against the JDK's jni.h.
BUILD_PACKAGES=(
  cmake
  ninja-build
  g++
  pkg-config
  libssl-dev
  zlib1g-dev
  libzip-dev
  libcurl4-openssl-dev
  libxml2-dev
  libxslt1-dev
  libldap2-dev
  qt6-base-dev
  qt6-pdf-dev
  libgtest-dev
  libgmock-dev
  libp11-kit-dev
  libnautilus-extension-dev
  libpcsclite-dev
  openjdk-17-jdk-headless
  python3
  python3-dev
  pybind11-dev
  python3-pil
  qt6-translations-l10n
)

# The tests' own peers: a directory server, a smart-card service with virtual readers and cards,
# software tokens, a private session bus, the tools the fixtures run, the X protocol for Python (a
# system test closes a window as a window manager does), and a FUSE view of a folder (bindfs),
# whose file system has no files without a name.
TEST_PACKAGES=(
  openssl
  slapd
  ldap-utils
  pcscd
  vsmartcard-vpcd
  vsmartcard-vpicc
  python3
  python3-pycryptodome
  softhsm2
  opensc
  dbus-daemon
  dbus-bin
  libglib2.0-bin
  curl
  libxml2-utils
  zip
  unzip
  xvfb
  xauth
  python3-gi
  python3-pyatspi
  python3-xlib
  gir1.2-atspi-2.0
  at-spi2-core
  bindfs
)

# The fuzz build (fuzz/run.sh) alone needs clang and its sanitizer and libFuzzer runtimes.
FUZZ_PACKAGES=(
  clang
  libclang-rt-14-dev
)

usage() {
  cat <<USAGE
Uso: $0 [--tests | --fuzz]

Installa con apt-get (da root) i pacchetti Debian mancanti: senza opzioni quelli per compilare
ed eseguire la suite; con --tests anche i servizi e gli strumenti che i test avviano; con --fuzz
anche clang per la compilazione di fuzzing. Non fa nulla quando ci sono già tutti.
USAGE
}

case "${1:-}" in
  "") packages=("${BUILD_PACKAGES[@]}") ;;
  --tests) packages=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  --fuzz) packages=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}") ;;
  -h|--help) usage; exit 0 ;;
  *) usage >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages (install them as root): ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# slapd: no default database; the tests run their own on loopback.
echo 'slapd slapd/no_configuration boolean true' | debconf-set-selections
# No service starts during the installation (the tests start their own daemons). The blocker is
# removed again afterwards, and only when it is ours: left behind, it would keep every later
# package's service from starting.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  trap 'exit 130' INT TERM HUP
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
