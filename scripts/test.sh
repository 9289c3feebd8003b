#!/usr/bin/env bash
# Builds and runs the tests: scripts/test.sh [plain|address|thread]
# "address" is AddressSanitizer with UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-plain}
bash scripts/install-deps.sh

sanitize=""
case "$kind" in
  plain) ;;
  address|thread) sanitize=$kind ;;
  *) echo "usage: scripts/test.sh [plain|address|thread]" >&2; exit 2 ;;
esac
build="build/$kind"
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFERROLINK_SANITIZE="$sanitize" -DFERROLINK_WERROR="$werror" \
  -DFERROLINK_BUILD_BENCH="$([ "$kind" = plain ] && echo ON || echo OFF)" >/dev/null
cmake --build "$build"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# ignore_noninstrumented_modules: libstdc++ is not instrumented, so TSan cannot
# see the reference count of a std::exception_ptr and would report the free of
# an exception handed across threads through a std::future as a race.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
