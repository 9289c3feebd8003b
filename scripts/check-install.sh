#!/usr/bin/env bash
# Installs a build into a scratch prefix, then builds and runs the host in
# tests/package against it with find_package(Ferrolink) alone.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix/usr" >/dev/null
cmake -S tests/package -B "$prefix/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix/usr" >/dev/null
cmake --build "$prefix/consumer" >/dev/null
LD_LIBRARY_PATH="$prefix/usr/lib:$prefix/usr/lib/$(gcc -dumpmachine)" "$prefix/consumer/package_consumer"
