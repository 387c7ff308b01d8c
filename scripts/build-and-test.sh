#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, builds, and runs every test.
set -euo pipefail

case "${1:-}" in
  "") ;;
  -h|--help)
    cat <<USAGE
Uso: $0

Installa con apt-get (da root) i pacchetti Debian che servono a compilare e ai test
(scripts/install-packages.sh --tests), configura con CMake e Ninja in build/, compila tutto ed
esegue ogni test con CTest.
USAGE
    exit 0 ;;
  *) echo "Uso: $0 [--help]" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."

bash scripts/install-packages.sh --tests

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
XDG_RUNTIME_DIR=$(mktemp -d /tmp/lumadex-xdg.XXXXXX)
XDG_STATE_HOME=$(mktemp -d /tmp/lumadex-state.XXXXXX)
export XDG_RUNTIME_DIR XDG_STATE_HOME
trap 'rm -rf "$XDG_RUNTIME_DIR" "$XDG_STATE_HOME"' EXIT
trap 'exit 130' INT TERM HUP
ctest --test-dir build --output-on-failure -j"$(nproc)"
