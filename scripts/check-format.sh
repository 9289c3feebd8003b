#!/usr/bin/env bash
# Checks that every tracked C and C++ file is formatted as .clang-format says
# (clang-format --dry-run -Werror); prints the files that are not and exits
# non-zero. scripts/check-format.sh FILE... checks only those files.
set -euo pipefail
cd "$(dirname "$0")/.."

# The version .clang-format is written for; scripts/install-deps.sh installs it.
format=clang-format-14
command -v "$format" >/dev/null || bash scripts/install-deps.sh

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.h' '*.hpp' '*.c' '*.cc' '*.cpp')
fi

unformatted=()
for file in "${files[@]}"; do
  "$format" --dry-run -Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "check-format: not formatted (clang-format -i FILE):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
