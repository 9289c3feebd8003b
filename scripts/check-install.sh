#!/usr/bin/env bash
# Installs a build into a scratch prefix, then builds the hosts in
# tests/package against it twice, through find_package(Ferrolink) and through
# pkg-config, and runs them. The installed libraries find each other through
# their install RPATH, the hosts through their own; nothing sets a library
# path.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
hosts=(SmallHost CaughtByType)

# Runs a command silently; shows what it printed when it fails.
quiet() {
  "$@" >"$prefix/last.log" 2>&1 || { cat "$prefix/last.log" >&2; return 1; }
}

quiet cmake --install "$build" --prefix "$prefix/usr"

export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$(find "$prefix/usr" -name ferrolink.pc -print -quit)")
version=$(pkg-config --modversion ferrolink)  # major.minor.patch
major=${version%%.*}
minor=${version#*.}
minor=${minor%%.*}

# While the major version is 0, the SONAME carries the minor version and
# find_package refuses an older minor version (which the same major would
# accept).
soname="libferrolink.so.$major"
[ "$major" = 0 ] && soname="libferrolink.so.0.$minor"
readelf -d "$(pkg-config --variable=libdir ferrolink)/libferrolink.so" |
  grep -qF "Library soname: [$soname]" || { echo "check-install: SONAME is not $soname" >&2; exit 1; }
if [ "$major" = 0 ] && [ "$minor" -gt 0 ] && cmake -S tests/package -B "$prefix/refused" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix/usr" -DFERROLINK_VERSION="0.$((minor - 1))" >/dev/null 2>&1; then
  echo "check-install: find_package(Ferrolink 0.$((minor - 1))) accepted version $version" >&2
  exit 1
fi
quiet cmake -S tests/package -B "$prefix/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix/usr" \
  -DFERROLINK_VERSION="$major.$minor"
quiet cmake --build "$prefix/cmake"
for host in "${hosts[@]}"; do
  "$prefix/cmake/$host"
done

mkdir "$prefix/pkg-config"
for host in "${hosts[@]}"; do
  # shellcheck disable=SC2046 # the flags are words
  quiet g++ -o "$prefix/pkg-config/$host" "tests/package/$host.cpp" \
    $(pkg-config --cflags --libs ferrolink) -Wl,-rpath,"$(pkg-config --variable=libdir ferrolink)"
  quiet "$prefix/pkg-config/$host"
done
echo "check-install: the hosts ran against the installed package (find_package and pkg-config)"
