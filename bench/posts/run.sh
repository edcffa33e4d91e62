#!/usr/bin/env bash
# The feed as the store grows, on a Release build, for stores of 100 and 100,000 posts:
# 1. posts_bench fills a fresh store (public area) with COUNT posts and measures the feed inside
#    the process (see posts_bench.cpp);
# 2. the real node on that data directory: the first page after the start (it reads every post),
#    then wrk rates of GET /v1/health (the floor of a request), a page of 20 posts at the start
#    and from the middle of the feed, a page of 1 post (what a page costs apart from its size),
#    and GET /v1/zuno/state, each with a cached owner ticket,
#    one request per connection ("Connection: close", 32 connections, 2 threads), round after
#    round in the same run; then the node's memory.
# Usage: bench/posts/run.sh [SECONDS] [ROUNDS] [COUNTS...]   (defaults 5, 3, 100 100000)
set -euo pipefail
seconds=${1:-5}
rounds=${2:-3}
shift $(($# < 2 ? $# : 2))
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100 100000)
. "$(dirname "$0")/../lib/node.sh"
bench_build_release ostrel-vesk dev-coordinator
bench_link_core "$bench_root/bench/posts/posts_bench.cpp" "$bench_build/posts_bench"
bench_make_workdir
bench_start_coordinator
bench_owner_session
ticket=$(bench_mint_ticket '"isOwner":true,"username":"owner"')

# Requests per second; an answer other than 200 fails the run.
rate() {
    local out
    out=$(wrk -t2 -c32 -d"${seconds}s" -H "Connection: close" "$@")
    if grep -q 'Non-2xx' <<<"$out"; then
        echo "answers other than 200 from $*:" >&2
        echo "$out" >&2
        exit 1
    fi
    awk '/Requests\/sec/ {print int($2)}' <<<"$out"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

for count in "${counts[@]}"; do
    echo "== $count posts   ($(uptime | sed 's/.*load/load/'))"
    rm -rf "$bench_work/data"
    "$bench_build/posts_bench" "$bench_work/data" "$count"
    bench_start_node
    auth=(-H "Authorization: Bearer $ticket")
    page="$bench_base/v1/spaces/public/zuno/posts?limit=20"
    middle="$page&cursor=$((count / 2))"
    state="$bench_base/v1/zuno/state"
    first=$(curl -fsS -o /dev/null -w '%{time_total}' "${auth[@]}" "$page")
    echo "node first page after the start: $first s"
    posts=$(curl -fsS "${auth[@]}" "$page" | bench_json_member '["posts"]' | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
    [ "$posts" = 20 ] || { echo "a page held $posts posts, not 20" >&2; exit 1; }
    curl -fsS "${auth[@]}" "$state"
    echo
    printf '%-6s %8s %8s %8s %8s %8s   %s\n' round health page middle one state \
        "page/health middle/health one/health state/health"
    for round in $(seq "$rounds"); do
        health_rate=$(rate "$bench_base/v1/health")
        page_rate=$(rate "${auth[@]}" "$page")
        middle_rate=$(rate "${auth[@]}" "$middle")
        one_rate=$(rate "${auth[@]}" "$bench_base/v1/spaces/public/zuno/posts?limit=1")
        state_rate=$(rate "${auth[@]}" "$state")
        printf '%-6s %8s %8s %8s %8s %8s   %s %s %s %s\n' "$round" "$health_rate" "$page_rate" \
            "$middle_rate" "$one_rate" "$state_rate" "$(ratio "$page_rate" "$health_rate")" \
            "$(ratio "$middle_rate" "$health_rate")" "$(ratio "$one_rate" "$health_rate")" \
            "$(ratio "$state_rate" "$health_rate")"
    done
    awk '/^(Rss|Anonymous):/ {printf "node %s %.1f MiB\n", $1, $2 / 1024}' "/proc/$bench_node_pid/smaps_rollup"
    kill "$bench_node_pid"
    wait "$bench_node_pid" 2>/dev/null || true
done
