#!/usr/bin/env bash
# Builds the sample host and runs it: bash scripts/demo.sh [its options]
# Installs what the build needs first (Debian), then builds build/plain.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >&2
cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/plain --target ferrolink-demo >&2
exec build/plain/examples/ferrolink-demo "$@"
