#!/usr/bin/env bash
# Build and test times from a fresh clone of the current commit, without the compiler cache
# (CCACHE_DISABLE=1), in a temporary folder that is removed afterwards:
#   drive    what scripts/run.sh builds before the drive shows: skyfold and skyfold-cloud
#   build    the rest of a full build (tests, benchmarks), and the full build's total
#   suite    ctest over the whole suite, as scripts/test.sh runs it
#   ci       .ci/run in a second fresh clone (with --ci; it builds everything again)
# Each line gives the wall time and the CPU time (user + system) of the step and the load
# average at its end. On a machine shared with other work the wall times grow with the load;
# CPU time / cores is the wall time the step would take with the cores to itself, as long as
# the build keeps them busy. Packages are not counted (scripts/install-deps.sh installs them
# once; on a fresh Debian machine `scripts/install-deps.sh run` takes about 40 s).
#
#   scripts/bench/build_times.sh [--ci] [--keep]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
ci=0 keep=0
for a in "$@"; do
  case "$a" in
    --ci) ci=1 ;;
    --keep) keep=1 ;;
    *) echo "usage: $0 [--ci] [--keep]" >&2; exit 2 ;;
  esac
done
export CCACHE_DISABLE=1
unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
work=$(mktemp -d /tmp/skyfold-build-times-XXXXXX)
cleanup() { [ "$keep" = 1 ] && echo "kept $work" || rm -rf "$work"; }
trap cleanup EXIT
cores=$(nproc)

# step NAME COMMAND...: runs the command, prints its wall and CPU seconds.
step() {
  local name=$1
  shift
  local times="$work/times" log
  log="$work/$(printf '%s' "$name" | tr -c 'a-z0-9' '_').log"
  /usr/bin/time -f "%e %U %S" -o "$times" "$@" >"$log" 2>&1 || {
    echo "$name failed (log: $log)" >&2
    keep=1
    tail -20 "$log" >&2
    exit 1
  }
  read -r wall user sys <"$times"
  awk -v n="$name" -v w="$wall" -v u="$user" -v s="$sys" -v c="$cores" -v l="$(cut -d' ' -f1-3 /proc/loadavg)" \
    'BEGIN { printf "%-28s wall %7.1f s   cpu %7.1f s (%.1f min on %d cores)   load %s\n", n, w, u + s, (u + s) / c / 60, c, l }'
}

git clone -q "$root" "$work/src"
cd "$work/src"
git -c advice.detachedHead=false checkout -q "$(git -C "$root" rev-parse HEAD)"
echo "commit $(git rev-parse --short HEAD), $cores cores, $(date -u '+%Y-%m-%d %H:%M UTC')"
step configure cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "drive (skyfold, skyfold-cloud)" cmake --build build -j"$cores" --target skyfold skyfold-cloud
step "rest of the build" cmake --build build -j"$cores"
step suite bash -c "cd build && ctest -j$cores --timeout 600"
if [ "$ci" = 1 ]; then
  git clone -q "$root" "$work/ci"
  cd "$work/ci"
  git -c advice.detachedHead=false checkout -q "$(git -C "$root" rev-parse HEAD)"
  step "ci (.ci/run)" bash .ci/run
  grep '^== ' "$work/ci___ci_run_.log" || true
fi
