#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
# Idempotent; installs only as root (or through sudo without a password).
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config binutils
  libboost1.81-dev libboost-program-options1.81-dev libfmt-dev libgoogle-glog-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev spin clang-14 clang-format-14 clang-tidy-14 libc6-dev
  libavutil-dev libswscale-dev libyuv-dev libhwy-dev libavformat-dev libavcodec-dev
  libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  run=()
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
  run=(sudo)
else
  echo "install-deps: missing packages and not root. Run:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${run[@]}" apt-get install -y -q "${missing[@]}" || {
  "${run[@]}" apt-get update -q
  "${run[@]}" apt-get install -y -q "${missing[@]}"
}
