#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Skyfold need.
# Does nothing when every package is already there; otherwise runs apt-get
# (as root, or through sudo when it is available).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev
  libfuse3-dev fuse3 attr
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev libsqlite3-dev
  libdbus-1-dev dbus xdg-utils
  libspdlog-dev nginx-light curl hyperfine python3
  python3-gi python3-nautilus
  clang-14 strace
)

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
