#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  cmake ninja-build g++ pkg-config
  libssl-dev openssl zlib1g-dev libzip-dev libcurl4-openssl-dev
  libxml2-dev libxslt1-dev libldap2-dev ldap-utils
  qt6-base-dev qt6-pdf-dev
  libgtest-dev libgmock-dev
  libp11-kit-dev libpcsclite-dev pcscd softhsm2 opensc
  dbus-daemon dbus-bin
  openjdk-17-jdk-headless
  python3 curl
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
export XDG_RUNTIME_DIR=$(mktemp -d /tmp/lumadex-xdg.XXXXXX)
chmod 700 "$XDG_RUNTIME_DIR"
ctest --test-dir build --output-on-failure -j"$(nproc)"
