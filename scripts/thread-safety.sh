#!/usr/bin/env bash
# Builds everything with clang and its thread-safety analysis as errors:
# each field's mutex, each function's held and free mutexes and the lock order
# (-Wthread-safety-beta) are checked against the annotations of
# base/include/Base/Mutex.h. Build only, in build/tsa; the tests run in the GCC builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=build/tsa
# -Wno-xor-used-as-pow: the pixel-format tests build their expected bytes by
# XOR with a format number on purpose (10 ^ 40), which clang takes for a
# mistyped power.
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DFERROLINK_WERROR=ON -DFERROLINK_BUILD_BENCH=ON \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Wthread-safety-beta -Wno-xor-used-as-pow" >/dev/null
cmake --build "$build"
