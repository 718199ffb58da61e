#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with AddressSanitizer and UBSan) in build-fuzz/ and
# runs each for a bounded time from its seed corpus in tests/fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh [seconds] [target...]     default: 60 seconds each, every target
#
# New inputs that widen coverage go to build-fuzz/corpus/<target>/ (the seeds in the
# repository stay small); a crash leaves its input in build-fuzz/crashes/<target>/ and the
# script exits non-zero. Each target's executions are printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
shift || true
all=(task_file_fuzzer user_info_fuzzer ini_reader_fuzzer service_reply_fuzzer command_message_fuzzer
     form_body_fuzzer listing_fuzzer)
targets=("${@:-${all[@]}}")

scripts/install-deps.sh
if ! command -v clang++-14 >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q "ok installed"; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends clang-14 libclang-rt-14-dev
fi
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DSKYFOLD_BUILD_TESTS=OFF -DSKYFOLD_BUILD_BENCH=OFF -DSKYFOLD_FUZZ=ON \
  -DSKYFOLD_SANITIZE=asan "${launcher[@]}" >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:allow_user_segv_handler=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
summary=()
for t in "${targets[@]}"; do
  corpus="$root/build-fuzz/corpus/$t"
  crashes="$root/build-fuzz/crashes/$t"
  mkdir -p "$corpus" "$crashes"
  log="$root/build-fuzz/$t.log"
  echo "== $t: $seconds s"
  # The listing target mounts a file system and starts a program per input: one job only.
  if "$root/build-fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len=65536 \
      -artifact_prefix="$crashes/" -print_final_stats=1 "$corpus" "$root/tests/fuzz/corpus/$t" >"$log" 2>&1; then
    result=clean
  else
    result="FAILED (see $log, input in $crashes/)"
    status=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  summary+=("$t: ${execs:-?} executions in $seconds s, $result")
done
printf '%s\n' "${summary[@]}"
exit "$status"
