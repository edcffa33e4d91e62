#!/usr/bin/env bash
# Voice relay round trips on a Release node, measured with wrk over loopback: 8 clients (one
# connection each) in one room alternate a signal and a sync from their last cursor, while 63
# other rooms each hold a participant, so 64 rooms are active. Printed beside GET /v1/health as
# the baseline. One operation is one request; a round trip is a signal and a sync.
# Usage: bench/voice/run.sh [SECONDS] [ROUNDS]   (defaults 8 and 3)
set -euo pipefail
seconds=${1:-8}
rounds=${2:-3}
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/release"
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
# A ticket for user $1 whose space grant names room $2 of the bench space.
mint() {
    control /_control/tickets "{\"nodeId\":\"bench-node\",\"grant\":{\"authorized\":true,\"expiresAt\":$expires,\"isOwner\":false,\"username\":\"$1\",\"kesta\":{\"spaceId\":\"bench-space\",\"roomId\":\"$2\",\"storage\":\"public\",\"owner\":false,\"limitBytes\":1048576}}}" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["ticket"])'
}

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
voice() { echo "$base/v1/kesta/spaces/bench-space/rooms/$1/voice/$2"; }
join() {
    local got
    got=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $1" \
        -H 'Content-Type: application/json' -d "{\"peerId\":\"$3\"}" "$(voice "$2" join)")
    [ "$got" = 200 ] || { echo "join of $3 in $2 answered $got" >&2; exit 1; }
}

for room in $(seq 1 63); do join "$(mint "member-$room" "room-$room")" "room-$room" "peer-1"; done
tickets=()
for client in $(seq 1 8); do
    tickets+=("$(mint "caller-$client" polled)")
    join "${tickets[-1]}" polled "peer-$client"  # also fills the node's grant cache
done

cat >"$work/voice.lua" <<LUA
local tickets = {}
for ticket in string.gmatch("$(IFS=,; echo "${tickets[*]}")", "[^,]+") do table.insert(tickets, ticket) end
local next_client = 0
function setup(thread)
    next_client = next_client + 1
    thread:set("ticket", tickets[next_client])
    thread:set("peer", "peer-" .. next_client)
end
function init(args)
    base = "/v1/kesta/spaces/bench-space/rooms/polled/voice/"
    headers = {["Authorization"] = "Bearer " .. ticket, ["Content-Type"] = "application/json"}
    signal = '{"peerId":"' .. peer .. '","toPeerId":"*","type":"candidate","payload":"candidate:1 1 udp 2122260223 192.0.2.1 54321 typ host"}'
    turn, after, refused = 0, 0, 0
end
function request()
    turn = turn + 1
    if turn % 2 == 1 then return wrk.format("POST", base .. "signals", headers, signal) end
    return wrk.format("GET", base .. "sync?peerId=" .. peer .. "&after=" .. after, headers)
end
function response(status, headers, body)
    if status ~= 200 and status ~= 202 then refused = refused + 1 end
    local cursor = body:match('^{"cursor":(%d+)')
    if cursor then after = cursor end
end
LUA

measure() {
    wrk "$@" -H "Connection: close" --latency -d"${seconds}s" |
        awk '/Requests\/sec/ {rate=int($2)} / 50%/ {median=$2} /Non-2xx/ {bad=$NF} END {printf "%d %s %s", rate, median, bad+0}'
}
printf '%-6s %12s %14s %12s %10s\n' round health-ops/s voice-ops/s voice-median non-2xx
for round in $(seq "$rounds"); do
    read -r health _ _ <<<"$(measure -t2 -c32 "$base/v1/health")"
    read -r ops median bad <<<"$(measure -t8 -c8 -s "$work/voice.lua" "$base")"
    printf '%-6s %12s %14s %12s %10s\n' "$round" "$health" "$ops" "$median" "$bad"
done
