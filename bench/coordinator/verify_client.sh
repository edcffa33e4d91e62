#!/usr/bin/env bash
# Builds the verification-client benchmark and the dev-coordinator in Release and runs the
# comparison on loopback. Usage: bench/coordinator/verify_client.sh [THREADS...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target dev-coordinator vesk_core >/dev/null
g++ -std=c++23 -O2 -I"$root/src" "$root/bench/coordinator/verify_client_bench.cpp" "$build/libvesk_core.a" \
    -lcurl -lssl -lcrypto -pthread -o "$build/verify_client_bench"

"$build/tools/dev-coordinator/dev-coordinator" >"$build/dev-coordinator.out" &
server=$!
trap 'kill $server' EXIT
for _ in $(seq 50); do grep -q listening "$build/dev-coordinator.out" && break; sleep 0.1; done
origin=$(sed -n 's/^dev-coordinator listening on //p' "$build/dev-coordinator.out")
thread_counts=("$@")
[ ${#thread_counts[@]} -gt 0 ] || thread_counts=(1 8 32)
for threads in "${thread_counts[@]}"; do
    "$build/verify_client_bench" "$origin" "$threads" $((2000 / threads))
done
