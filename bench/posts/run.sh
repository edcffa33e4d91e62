#!/usr/bin/env bash
# Builds the feed benchmark against a Release build of vesk_core and runs it on a throwaway store
# of 10,000 posts. Usage: bench/posts/run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target vesk_core >/dev/null
g++ -std=c++23 -O2 -DNDEBUG -I"$root/src" "$root/bench/posts/posts_bench.cpp" \
    "$build/libvesk_core.a" -lssl -lcrypto -lcurl -pthread -o "$build/posts_bench"

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/posts_bench" "$work/data"
