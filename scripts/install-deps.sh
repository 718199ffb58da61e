#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Skyfold need.
# Does nothing when every package is already there; otherwise runs apt-get
# (as root, or through sudo when it is available).
#
#   scripts/install-deps.sh        everything: build, run, tests, benchmarks, checks
#   scripts/install-deps.sh run    only what building and running skyfold and skyfold-cloud
#                                  needs (scripts/run.sh); GoogleTest's headers are among them,
#                                  since configuring the build looks for them
set -euo pipefail

RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev
  libfuse3-dev fuse3
  libgtest-dev libgmock-dev
  libcpp-httplib-dev libsqlite3-dev
  libdbus-1-dev dbus xdg-utils
)
# The tests, the benchmarks (bench/run) and the checks of scripts/test.sh besides.
MORE_PACKAGES=(
  attr libbenchmark-dev libspdlog-dev nginx-light curl hyperfine python3
  python3-gi python3-nautilus
  clang-14 strace
)

case "${1:-all}" in
  run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
  all) PACKAGES=("${RUN_PACKAGES[@]}" "${MORE_PACKAGES[@]}") ;;
  *) echo "usage: $0 [all|run]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  SUDO="sudo"
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
