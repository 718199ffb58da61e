#!/usr/bin/env bash
# Configures and builds into build/: everything (client, skyfold-cloud, tests, benchmarks), or
# only the targets named with --target (scripts/run.sh builds skyfold and skyfold-cloud alone).
# Other arguments are passed to the CMake configure step, e.g. -DSKYFOLD_SANITIZE=ON.
#
#   scripts/build.sh [--target NAME]... [--deps run] [CMake configure arguments]
#
# --deps run installs only the packages that building and running the two programs need
# (scripts/install-deps.sh run); by default every package of the build, tests and benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
targets=()
deps=all
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --target) targets+=(--target "$2"); shift 2 ;;
    --deps) deps=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
scripts/install-deps.sh "$deps"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "${args[@]}" >/dev/null
cmake --build build -j"$(nproc)" "${targets[@]}"
