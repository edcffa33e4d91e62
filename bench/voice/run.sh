#!/usr/bin/env bash
# Voice relay round trips on a Release node, measured with wrk over loopback: 8 clients (one
# connection each) in one room alternate a signal and a sync from their last cursor, while 63
# other rooms each hold a participant, so 64 rooms are active. Printed beside GET /v1/health as
# the baseline. One operation is one request; a round trip is a signal and a sync.
# Usage: bench/voice/run.sh [SECONDS] [ROUNDS]   (defaults 8 and 3)
set -euo pipefail
seconds=${1:-8}
rounds=${2:-3}
. "$(dirname "$0")/../lib/node.sh"
bench_build_release ostrel-vesk dev-coordinator
bench_make_workdir
work=$bench_work
bench_start_coordinator
bench_owner_session
# A ticket for user $1 whose space grant names room $2 of the bench space.
mint() {
    bench_mint_ticket "\"isOwner\":false,\"username\":\"$1\",\"kesta\":{\"spaceId\":\"bench-space\",\"roomId\":\"$2\",\"storage\":\"public\",\"owner\":false,\"limitBytes\":1048576}"
}
bench_start_node
base=$bench_base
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
