#!/usr/bin/env bash
# Throughput of the access-control path on a Release node, measured with wrk over loopback:
#   health    GET /v1/health, unauthenticated (the baseline)
#   status    GET /v1/status with a cached owner ticket
#   refused   DELETE /v1/spaces/private/storage with a cached non-owner ticket: verification and a
#             403 before the transfer policy gate, with no storage work
#   gated     GET of an unmatched path with the same ticket: verification, the gate, then 404
# Every request carries "Connection: close", as every answer of the node does anyway.
# Usage: bench/access/run.sh [SECONDS] [ROUNDS]   (defaults 8 and 3; 32 connections, 2 threads)
set -euo pipefail
seconds=${1:-8}
rounds=${2:-3}
. "$(dirname "$0")/../lib/node.sh"
bench_build_release ostrel-vesk dev-coordinator
bench_make_workdir
work=$bench_work
bench_start_coordinator
origin=$bench_origin
bench_owner_session
owner_ticket=$(bench_mint_ticket '"isOwner":true,"username":"owner"')
guest_ticket=$(bench_mint_ticket '"isOwner":false,"username":"guest"')
bench_start_node
base=$bench_base

# Fill the grant cache (one verification per ticket) and check every answer once.
curl_check() {
    local expected=$1; shift
    local got
    got=$(curl -s -o /dev/null -w '%{http_code}' "$@")
    [ "$got" = "$expected" ] || { echo "expected $expected, got $got: $*" >&2; exit 1; }
}
curl_check 200 "$base/v1/health"
curl_check 200 -H "Authorization: Bearer $owner_ticket" "$base/v1/status"
curl_check 403 -X DELETE -H "Authorization: Bearer $guest_ticket" "$base/v1/spaces/private/storage"
curl_check 404 -H "Authorization: Bearer $guest_ticket" "$base/v1/bench/unmatched"

cat >"$work/delete.lua" <<'LUA'
wrk.method = "DELETE"
LUA
rate() {
    wrk -t2 -c32 -d"${seconds}s" -H "Connection: close" "$@" | awk '/Requests\/sec/ {print int($2)}'
}
printf '%-6s %10s %10s %10s %10s\n' round health status refused gated
for round in $(seq "$rounds"); do
    health=$(rate "$base/v1/health")
    status=$(rate -H "Authorization: Bearer $owner_ticket" "$base/v1/status")
    refused=$(rate -s "$work/delete.lua" -H "Authorization: Bearer $guest_ticket" "$base/v1/spaces/private/storage")
    gated=$(rate -H "Authorization: Bearer $guest_ticket" "$base/v1/bench/unmatched")
    printf '%-6s %10s %10s %10s %10s\n' "$round" "$health" "$status" "$refused" "$gated"
done
calls=$(curl -s "$origin/_control/requests?path=/api/nodes/tickets/verify" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
echo "verification calls during the run: $calls (2 expected: one per ticket)"
