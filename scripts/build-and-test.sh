#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-packages.sh

# CMake's FindJNI looks for the JDK here.
export JAVA_HOME=${JAVA_HOME:-$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
export XDG_RUNTIME_DIR=$(mktemp -d /tmp/lumadex-xdg.XXXXXX)
chmod 700 "$XDG_RUNTIME_DIR"
ctest --test-dir build --output-on-failure -j"$(nproc)"
