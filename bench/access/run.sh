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
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target ostrel-vesk dev-coordinator >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

"$build/tools/dev-coordinator/dev-coordinator" >"$work/coordinator.out" &
pids+=($!)
for _ in $(seq 50); do grep -q listening "$work/coordinator.out" && break; sleep 0.1; done
origin=$(sed -n 's/^dev-coordinator listening on //p' "$work/coordinator.out")

control() { curl -sf -H 'Content-Type: application/json' -d "$2" "$origin$1"; }
field() { python3 -c "import json,sys; print(json.dumps(json.load(sys.stdin)$1))"; }
control /_control/accounts '{"username":"owner","password":"owner-password"}' >/dev/null
session=$(control /_control/sessions '{"username":"owner"}')
token=$(field '["sessionToken"]' <<<"$session")
user=$(field '["user"]' <<<"$session")
expires=$(($(date +%s) + 3600))
mint() {
    control /_control/tickets "{\"nodeId\":\"bench-node\",\"grant\":{\"authorized\":true,\"expiresAt\":$expires,\"isOwner\":$1,\"username\":\"$2\"}}" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["ticket"])'
}
owner_ticket=$(mint true owner)
guest_ticket=$(mint false guest)

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/home" "$work/runtime" "$work/data"
cat >"$work/vesk.json" <<JSON
{"apiOrigin":"$origin","token":$token,"user":$user,"nodeId":"bench-node","port":$port,
 "quotaBytes":2147483648,"privateQuotaBytes":1073741824,"publicQuotaBytes":1073741824,
 "dataDir":"$work/data"}
JSON
HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" OSTREL_VESK_CONFIG="$work/vesk.json" \
    "$build/ostrel-vesk" run >"$work/node.out" 2>"$work/node.err" &
pids+=($!)
for _ in $(seq 100); do grep -q Listening "$work/node.out" && break; sleep 0.1; done
base="http://127.0.0.1:$port"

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
