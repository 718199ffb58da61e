#!/usr/bin/env bash
# Configures and builds everything (client, skyfold-cloud, tests, benchmarks) into build/.
# Extra arguments are passed to the CMake configure step, e.g. -DSKYFOLD_SANITIZE=ON.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
cmake --build build -j"$(nproc)"
