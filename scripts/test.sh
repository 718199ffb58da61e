#!/usr/bin/env bash
# The test command: installs what is missing, builds, runs every test.
# Exits non-zero when any test fails.
#
#   scripts/test.sh            the normal build in build/
#   scripts/test.sh --asan     AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan/
#   scripts/test.sh --tsan     ThreadSanitizer, in build-tsan/
#   scripts/test.sh --asan-ci  ASan + UBSan over the test programs labelled asan-ci only (what
#                              CI adds after the normal suite), in build-asan/
# Any other arguments go to the CMake configure step.
set -euo pipefail
cd "$(dirname "$0")/.."

# With SKYFOLD_PHASE_TIMES=1 (as .ci/run sets it) each phase's time is printed after it.
phase() {
  local name=$1 began=$SECONDS status=0
  shift
  "$@" || status=$?
  [ "${SKYFOLD_PHASE_TIMES:-0}" = 1 ] && echo "== phase: $name $((SECONDS - began)) s"
  return "$status"
}

# The include rules between the layers (ARCHITECTURE.md) come first: they need no build.
phase "layer check" scripts/check_layers.sh

mode=normal
subset=
args=()
for a in "$@"; do
  case "$a" in
    --asan) mode=asan ;;
    --asan-ci) mode=asan; subset=asan-ci ;;
    --tsan) mode=tsan ;;
    *) args+=("$a") ;;
  esac
done

if [ "$mode" = normal ]; then
  phase "build" scripts/build.sh "${args[@]}"
  # The lock annotations, checked by clang over the sources that use them.
  phase "lock annotations" scripts/check_thread_safety.sh build
  cd build
  phase "suite" ctest --output-on-failure -j"$(nproc)" --timeout 600
  exit
fi

phase "packages" scripts/install-deps.sh
dir=build-$mode
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# Benchmarks are left out: they check nothing and take long under a sanitizer.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKYFOLD_BUILD_BENCH=OFF \
  -DSKYFOLD_SANITIZE="$mode" "${launcher[@]}" "${args[@]}" >/dev/null
targets=()
ctest_select=()
if [ -n "$subset" ]; then
  targets=(--target asan_ci_tests)
  ctest_select=(-L "$subset")
fi
phase "build ($mode)" cmake --build "$dir" -j"$(nproc)" "${targets[@]}"

# Every program of the suite (skyfold-cloud and the programs the tests start included) is
# built with the sanitizer, so a report from any of them fails its test. The options below
# reach the programs the tests start as well (the host tests' sandbox passes them on).
# Leak checking: the client's FUSE loop and test children end with _exit or by signal, which
# LeakSanitizer cannot follow; leaks are not what these runs look for.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:halt_on_error=1:exitcode=86:detect_stack_use_after_return=0:allow_user_segv_handler=1:handle_abort=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=86"
export TSAN_OPTIONS="halt_on_error=1:exitcode=86:second_deadlock_stack=1:history_size=4"
run=()
if [ "$mode" = tsan ]; then
  # ThreadSanitizer needs the address layout it expects: without address randomisation
  # it runs on kernels whose mmap randomisation is wider than it supports.
  run=(setarch "$(uname -m)" -R)
fi
cd "$dir"
phase "suite ($mode${subset:+, $subset})" "${run[@]}" ctest --output-on-failure -j"$(nproc)" --timeout 1200 "${ctest_select[@]}"
