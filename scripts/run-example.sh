#!/usr/bin/env bash
# The main job as far as it stands: installs the packages, builds, and signs and verifies a
# document through the library (a test key is made on the spot). Give a file to sign it instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-packages.sh
# CMake's FindJNI looks for the JDK here.
export JAVA_HOME=${JAVA_HOME:-$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target SignAndVerify VtrP12Engine
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
build/stage/examples/SignAndVerify "$@"
