#!/usr/bin/env bash
# Builds the feed benchmark against a Release build of vesk_core and runs it on a throwaway store
# of 10,000 posts. Usage: bench/posts/run.sh
set -euo pipefail
. "$(dirname "$0")/../lib/node.sh"
bench_link_core "$bench_root/bench/posts/posts_bench.cpp" "$bench_build/posts_bench"
bench_make_workdir
"$bench_build/posts_bench" "$bench_work/data"
