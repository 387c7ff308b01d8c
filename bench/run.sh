#!/usr/bin/env bash
# Builds the project and runs the benchmark beside openssl cms (sizes in MiB, default 1 256 3072).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target bench_sign_verify VtrP12Engine VtrTssPlugin >/dev/null
QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} build/bench/bench_sign_verify "$@"
