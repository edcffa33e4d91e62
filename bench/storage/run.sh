#!/usr/bin/env bash
# Cost of the store figures as the store grows, on a Release build, for stores of 10,000 and
# 100,000 uploads (each with its record, a data file of 4096 bytes, and one post per upload that
# carries it as a picture):
# 1. storage_walk: the figures an upload creation and a status answer need, by a walk of the tree
#    beside the node's store index (see storage_walk.cpp), and `du -sb` over the same store;
# 2. the real node on that data directory: the first GET /v1/status, upload creation and page of
#    posts after the start (each while the node has read nothing yet of what it needs) and again
#    after a restart (from what the node saved when it stopped), then median
#    times of GET /v1/status and of an upload creation (POST), both with a cached owner ticket, one
#    request per connection over loopback, beside GET /v1/health as the floor of a request; the
#    node's memory after those, after a page of posts and after a post's deletion (which counts
#    the attachments of every post).
# Usage: bench/storage/run.sh [COUNTS...]   (default: 10000 100000; 1000000 takes about 15 minutes
# on two quiet cores, most of it making and removing the 3,000,000 files)
# VESK_BENCH_BUILD names a Release build directory of one's own (default build/release).
set -euo pipefail
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(10000 100000)
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${VESK_BENCH_BUILD:-$root/build/release}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target vesk_core ostrel-vesk dev-coordinator >/dev/null
g++ -std=c++23 -O2 -DNDEBUG -I"$root/src" "$root/bench/storage/storage_walk.cpp" \
    "$build/libvesk_core.a" -lssl -lcrypto -lcurl -pthread -o "$build/storage_walk"

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-bench-XXXXXX")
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
ticket=$(control /_control/tickets "{\"nodeId\":\"bench-node\",\"grant\":{\"authorized\":true,\"expiresAt\":$expires,\"isOwner\":true,\"username\":\"owner\"}}" |
    field '["ticket"]' | tr -d '"')

# Median milliseconds of ROUNDS requests, each on its own connection; every answer is checked.
cat >"$work/timed.py" <<'PY'
import socket, statistics, sys, time
port, rounds, ticket = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
requests = {
    "health": (b"GET /v1/health HTTP/1.1\r\nHost: bench\r\n\r\n", b" 200 "),
    "status": (("GET /v1/status HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + ticket
                + "\r\n\r\n").encode(), b" 200 "),
    "creation": (("POST /v1/spaces/private/files HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer "
                  + ticket + "\r\nTus-Resumable: 1.0.0\r\nUpload-Length: 1\r\n"
                  "Content-Length: 0\r\n\r\n").encode(), b" 201 "),
}
def exchange(raw):
    with socket.create_connection(("127.0.0.1", port)) as connection:
        connection.sendall(raw)
        answer = b""
        while chunk := connection.recv(65536):
            answer += chunk
    return answer
for name, (raw, expected) in requests.items():
    exchange(raw)  # the first request verifies the ticket; later ones find it cached
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        answer = exchange(raw)
        times.append((time.perf_counter() - start) * 1000)
        if expected not in answer.split(b"\r\n", 1)[0]:
            sys.exit(f"{name}: unexpected answer {answer[:200]!r}")
    print(f"node {name:9s} median {statistics.median(times):7.2f} ms  (min {min(times):.2f}, max {max(times):.2f}, {rounds} requests)")
print("node status answer:", exchange(requests["status"][0]).split(b"\r\n\r\n", 1)[1].decode())
PY

for count in "${counts[@]}"; do
    echo "== $count uploads   ($(uptime | sed 's/.*load/load/'))"
    data="$work/data-$count"
    output=$("$build/storage_walk" "$data" "$count")
    echo "$output" | grep -v '^store root\|^post id'
    store=$(echo "$output" | sed -n 's/^store root //p')
    post_id=$(echo "$output" | sed -n 's/^post id //p')
    times=()
    for _ in 1 2 3 4 5; do
        start=$(date +%s%N)
        du -sb "$store" >/dev/null
        end=$(date +%s%N)
        times+=($(((end - start) / 1000)))
    done
    median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
    printf 'du -sb of the store   %8.1f ms\n' "$(echo "$median / 1000" | bc -l)"

    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    mkdir -p "$work/home-$count" "$work/runtime-$count"
    cat >"$work/vesk-$count.json" <<JSON
{"apiOrigin":"$origin","token":$token,"user":$user,"nodeId":"bench-node","port":$port,
 "quotaBytes":68719476736,"privateQuotaBytes":34359738368,"publicQuotaBytes":34359738368,
 "dataDir":"$data"}
JSON
    start_node() {
        HOME="$work/home-$count" XDG_RUNTIME_DIR="$work/runtime-$count" \
            OSTREL_VESK_CONFIG="$work/vesk-$count.json" \
            "$build/ostrel-vesk" run >"$work/node-$count.out" 2>"$work/node-$count.err" &
        node=$!
        pids+=("$node")
        for _ in $(seq 100); do grep -q Listening "$work/node-$count.out" && break; sleep 0.1; done
    }
    base="http://127.0.0.1:$port"
    auth=(-H "Authorization: Bearer $ticket")
    # One timed request: $1 names it, $2 says after what, the rest goes to curl.
    first() { curl -fsS -o /dev/null -w "node first $1 after the $2 %{time_total} s\n" "${@:3}"; }
    # $1: "start" (the node's first on this data: only the generator's saved index is there) or
    # "restart" (after a clean stop, which saved what the node knew).
    firsts() {
        first status "$1" "${auth[@]}" "$base/v1/status"
        first creation "$1" "${auth[@]}" -X POST -H 'Tus-Resumable: 1.0.0' -H 'Upload-Length: 1' \
            "$base/v1/spaces/private/files"
        first "post page" "$1" "${auth[@]}" "$base/v1/spaces/private/zuno/posts?limit=20"
    }
    start_node
    firsts start
    python3 "$work/timed.py" "$port" 51 "$ticket"
    memory() {
        awk -v when="$1" '/^(Rss|Anonymous):/ {printf "node %s %.1f MiB %s\n", $1, $2 / 1024, when}' \
            "/proc/$node/smaps_rollup"
    }
    memory "(after status, creations and a page of posts)"
    curl -fsS -o /dev/null "${auth[@]}" "$base/v1/spaces/private/zuno/posts?limit=20&cursor=$((count / 2))"
    memory "(and a page from the middle)"
    curl -fsS -o /dev/null -X DELETE "${auth[@]}" "$base/v1/spaces/private/zuno/posts/$post_id"
    memory "(and a post's deletion)"
    kill "$node"
    wait "$node" 2>/dev/null || true
    start_node
    firsts restart
    kill "$node"
    wait "$node" 2>/dev/null || true
    rm -rf "$data"
done
