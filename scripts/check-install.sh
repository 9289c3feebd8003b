#!/usr/bin/env bash
# Installs a build into a scratch prefix and builds a small host against it
# with find_package(Ferrolink).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix/usr" >/dev/null
mkdir -p "$prefix/consumer"
cat > "$prefix/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(Ferrolink REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE Ferrolink::ferrolink)
CMAKE
cat > "$prefix/consumer/main.cpp" <<'CPP'
#include <Proc/Filters/Ferrolink/FerrolinkVideo.h>
#include <cstdio>
int main() {
    Zolvane::Proc::SettingsFerrolinkVideo settings;
    settings.AllowOGL();
    std::printf("%s allows GPU frames: %d\n", settings.GetClassId().c_str(),
                settings.isAllowed(Zolvane::Proc::FrameAllocType::OGL) ? 1 : 0);
    return settings.isAllowed(Zolvane::Proc::FrameAllocType::OGL) ? 0 : 1;
}
CPP
cmake -S "$prefix/consumer" -B "$prefix/consumer/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix/usr" >/dev/null
cmake --build "$prefix/consumer/build" >/dev/null
LD_LIBRARY_PATH="$prefix/usr/lib:$prefix/usr/lib/$(gcc -dumpmachine)" "$prefix/consumer/build/consumer"
