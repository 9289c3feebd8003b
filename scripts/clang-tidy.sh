#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy, as errors) over the product's,
# the host's and the base library's sources and the headers of theirs they
# include, with the compile commands of build/plain (configured here if it
# is not yet). Prints what it finds and exits non-zero on any finding.
#   bash scripts/clang-tidy.sh            every source
#   bash scripts/clang-tidy.sh FILE...    only those
set -euo pipefail
cd "$(dirname "$0")/.."

tidy=clang-tidy-14
command -v "$tidy" >/dev/null || bash scripts/install-deps.sh

build=build/plain
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- 'Proc/*.cpp' 'host/src/*.cpp' 'base/src/*.cpp')
fi

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$jobs" "$tidy" -p "$build" --quiet >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  grep -v -E "^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Error while processing" "$log" || true
  echo "clang-tidy: findings in the files above" >&2
  exit 1
fi
echo "clang-tidy: ${#files[@]} files clean"
