# Setup shared by the benchmark scripts, sourced as `. "$(dirname "$0")/../lib/node.sh"` from a
# script in bench/<name>/. Plain POSIX sh, so that sh and bash scripts both use it.
#
#   bench_build_release TARGET...   Release build (tests left out) in build/release, or in
#                                   VESK_BENCH_BUILD when set (a build directory of one's own)
#   bench_link_core SOURCE OUTPUT   a benchmark program linked against the Release vesk_core
#   bench_build_tus_client          bench/transfers' tus client; sets bench_tus_client
#   bench_make_workdir              a throwaway directory, bench_work, removed on exit together
#                                   with every process the functions below started
#   bench_start_coordinator [ARG]   tools/dev-coordinator on loopback; sets bench_origin
#   bench_owner_session             account "owner" and a session; sets bench_token, bench_user
#   bench_mint_ticket MEMBERS       prints a ticket for "bench-node" whose grant holds MEMBERS
#   bench_start_node [MEMBERS]      a configured node on a free port (VESK_BENCH_PORT if set),
#                                   MEMBERS added to its configuration; sets bench_node_pid,
#                                   bench_port and bench_base. VESK_BENCH_WRAPPER, when set, is
#                                   the command the node runs under.

bench_root=$(cd "$(dirname "$0")/../.." && pwd)
bench_build="${VESK_BENCH_BUILD:-$bench_root/build/release}"
bench_pids=""

bench_build_release() {
    cmake -S "$bench_root" -B "$bench_build" -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF \
        >/dev/null
    nice cmake --build "$bench_build" -j2 --target "$@" >/dev/null
}

bench_link_core() {
    bench_build_release vesk_core
    g++ -std=c++23 -O2 -DNDEBUG -I"$bench_root/src" "$1" "$bench_build/libvesk_core.a" \
        -lssl -lcrypto -lcurl -pthread -o "$2"
}

bench_build_tus_client() {
    bench_tus_client="$bench_root/bench/transfers/build/tus_patch_client"
    mkdir -p "$(dirname "$bench_tus_client")"
    c++ -O2 -std=c++20 -Wall -Wextra -o "$bench_tus_client" \
        "$bench_root/bench/transfers/tus_patch_client.cpp"
}

bench_make_workdir() {
    bench_work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-bench-XXXXXX")
    trap bench_cleanup EXIT
}

bench_cleanup() {
    for pid in $bench_pids; do kill "$pid" 2>/dev/null || true; done
    for pid in $bench_pids; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$bench_work"
}

# Waits up to 20 s for a line matching PATTERN in FILE.
bench_wait_for_line() {
    for _ in $(seq 200); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "timed out waiting for '$2' in $1" >&2
    cat "$1" >&2
    return 1
}

bench_start_coordinator() {
    "$bench_build/tools/dev-coordinator/dev-coordinator" "$@" >"$bench_work/coordinator.out" 2>&1 &
    bench_pids="$bench_pids $!"
    bench_wait_for_line "$bench_work/coordinator.out" "listening on"
    bench_origin=$(sed -n 's/^dev-coordinator listening on //p' "$bench_work/coordinator.out")
}

bench_control() {
    curl -fsS -H 'Content-Type: application/json' -d "$2" "$bench_origin$1"
}

# Prints the member of the JSON document on standard input named by a Python subscript.
bench_json_member() {
    python3 -c "import json,sys; print(json.dumps(json.load(sys.stdin)$1))"
}

bench_owner_session() {
    bench_control /_control/accounts '{"username":"owner","password":"owner-password"}' >/dev/null
    bench_session=$(bench_control /_control/sessions '{"username":"owner"}')
    bench_token=$(printf '%s' "$bench_session" | bench_json_member '["sessionToken"]')
    bench_user=$(printf '%s' "$bench_session" | bench_json_member '["user"]')
}

bench_mint_ticket() {
    bench_control /_control/tickets "{\"nodeId\":\"bench-node\",\"grant\":{\"authorized\":true,\"expiresAt\":$(($(date +%s) + 3600)),$1}}" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["ticket"])'
}

bench_start_node() {
    bench_port=${VESK_BENCH_PORT:-$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')}
    mkdir -p "$bench_work/home" "$bench_work/runtime" "$bench_work/data"
    cat >"$bench_work/vesk.json" <<JSON
{"apiOrigin":"$bench_origin","token":$bench_token,"user":$bench_user,"nodeId":"bench-node",
 "port":$bench_port,"quotaBytes":2147483648,"privateQuotaBytes":1073741824,
 "publicQuotaBytes":1073741824,"dataDir":"$bench_work/data"${1:+,$1}}
JSON
    HOME="$bench_work/home" XDG_CONFIG_HOME="$bench_work/home/.config" \
        XDG_DATA_HOME="$bench_work/home/.local/share" XDG_RUNTIME_DIR="$bench_work/runtime" \
        OSTREL_VESK_CONFIG="$bench_work/vesk.json" \
        ${VESK_BENCH_WRAPPER:-} "$bench_build/ostrel-vesk" run >"$bench_work/node.out" 2>"$bench_work/node.err" &
    bench_node_pid=$!
    bench_pids="$bench_pids $bench_node_pid"
    bench_wait_for_line "$bench_work/node.out" "Listening on"
    bench_base="http://127.0.0.1:$bench_port"
}
