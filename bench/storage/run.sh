#!/usr/bin/env bash
# Builds the storage walk benchmark against a Release build of vesk_core and compares its figures
# with `du -sb` over the same tree. Usage: bench/storage/run.sh
set -euo pipefail
. "$(dirname "$0")/../lib/node.sh"
build=$bench_build
bench_link_core "$bench_root/bench/storage/storage_walk.cpp" "$build/storage_walk"
bench_make_workdir
work=$bench_work
output=$("$build/storage_walk" "$work/data")
echo "$output" | grep -v '^store root'
store=$(echo "$output" | sed -n 's/^store root //p')

times=()
for _ in 1 2 3 4 5 6 7 8 9; do
    start=$(date +%s%N)
    bytes=$(du -sb "$store" | cut -f1)
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000 )))
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 5p)
printf 'du -sb           %8.1f ms  (%s bytes, directories included)\n' \
    "$(echo "$median / 1000" | bc -l)" "$bytes"
