#!/usr/bin/env bash
# Builds the sample host and runs it: bash scripts/demo.sh [its options]
# Installs what the build needs first (Debian), then builds build/plain.
# File names are taken as given, relative to the folder it is called from.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" >&2
cmake -S "$root" -B "$root/build/plain" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/plain" --target ferrolink-demo >&2
exec "$root/build/plain/examples/ferrolink-demo" "$@"
