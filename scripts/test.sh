#!/usr/bin/env bash
# The test command: installs what is missing, builds, runs every test.
# Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh "$@"
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 600
