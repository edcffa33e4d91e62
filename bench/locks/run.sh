#!/usr/bin/env bash
# How long the long store operations keep uploads and downloads waiting, on a Release build, for
# stores of COUNT uploads (default 100000): the owner's listing of the storage items, an erase job
# of an account holding COUNT uploads, clearing a store of COUNT uploads and the stale-upload sweep
# of COUNT abandoned uploads. While each runs, a prober creates an upload and downloads a small
# file in a loop, one request per connection; the slowest of those answers, beside the median of
# the same requests on an idle node, bounds from outside how long the node state lock was held
# for writing at a time; the node's own reports give the longest hold itself. The stores are
# filled behind the node's back by copying one upload made through it. With --listings, only the
# listing and the listings at once, over the private store.
# Usage: bench/locks/run.sh [--listings] [COUNT...]
set -euo pipefail
phases=all
if [ "${1:-}" = --listings ]; then phases=listings; shift; fi
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100000)
. "$(dirname "$0")/../lib/node.sh"
bench_build_release ostrel-vesk dev-coordinator
bench_make_workdir
bench_start_coordinator
bench_owner_session
owner=$(bench_mint_ticket '"isOwner":true,"username":"owner"')
ana=$(bench_mint_ticket '"isOwner":false,"username":"ana","publicReservation":{"id":"res-ana","bytes":1073741824}')
bo=$(bench_mint_ticket '"isOwner":false,"username":"bo","publicReservation":{"id":"res-bo","bytes":1048576}')
export OSTREL_VESK_TEST_HEARTBEAT_REPLY_FLOOR_MS=200 OSTREL_VESK_TEST_HEARTBEAT_REPLY_CAP_MS=400
# The node reports every hold of its state lock in write mode longer than this.
export OSTREL_VESK_TEST_LONG_LOCK_HOLD_MS=1

restart_node() {
    if [ -n "${bench_node_pid:-}" ]; then kill "$bench_node_pid"; wait "$bench_node_pid" 2>/dev/null || true; fi
    bench_start_node
}

for count in "${counts[@]}"; do
    echo "== $count uploads   ($(uptime | sed 's/.*load/load/'))"
    rm -rf "$bench_work/data"
    # The sweep runs once a minute here, so that its phase below need not wait six hours.
    export OSTREL_VESK_TEST_CLEANUP_PERIOD_MS=60000
    unset bench_node_pid
    restart_node
    python3 "$(dirname "$0")/probe.py" "$bench_port" "$bench_node_pid" "$bench_origin" "$owner" "$ana" "$bo" \
        "$bench_work/data" "$count" "$bench_work/node.err" "$phases"
    awk '/^(Rss|Anonymous):/ {printf "node %s %.1f MiB\n", $1, $2 / 1024}' \
        "/proc/$bench_node_pid/smaps_rollup"
done
