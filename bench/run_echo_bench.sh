#!/usr/bin/env bash
# Echo benchmark: our echo server (thread per connection, thread pool and
# completion ports) against the comparison peers (Boost.Beast, Node ws), all driven by the wsload
# load generator on 127.0.0.1. Prints a Markdown table of measured figures; it
# asserts no target. See bench/README.md. With TLS_RUNS=1 a second table
# follows, driven by our echo_client: plain ws:// against our echo server,
# and wss:// with either client TLS handler against our echo server with
# --tls and against Node ws on Node's https.
#
#   bench/run_echo_bench.sh WSLOAD_BINARY      (or WSLOAD=/path/to/wsload)
#   SERVERS= TLS_RUNS=1 bench/run_echo_bench.sh  (the client table only: no wsload needed)
#
# Environment (all optional):
#   BUILD_DIR       build folder with bench/echo_server (default: build)
#   DURATION        seconds of load per echo run (default: 5)
#   CONNS           connections of the echo runs (default: 100)
#   IDLE_CONNS      connections of the idle RSS run (default: 5000)
#   CLIENT_THREADS  wsload threads (default: 4)
#   REPEAT          rounds of echo runs; each cell shows the median msg/s run (default: 3)
#   SIZES           message sizes of the echo runs, wsload's -s form (default: 32 16k 1m)
#   SERVERS         which servers, from: ours-tpc ours-pool ours-iocp beast beast4 beast4-ctx
#                   node raw (beast: synchronous, a thread per connection; beast4:
#                   asynchronous, one io_context run by BEAST_THREADS threads, default 4;
#                   beast4-ctx: asynchronous, an io_context per thread)
#                   (raw: a plain TCP echo driven by wsload --raw, the ceiling; not
#                   in the default list)
#   IOCP_THREADS    completion threads of ours-iocp (default: 4)
#   IOCP_WORKERS    workers of ours-iocp (default: 8)
#   LOG_DIR         where the servers' and wsload's output goes (default: a new temp folder)
#   TLS_RUNS        1: also the echo_client table over ws:// and wss:// (default: 0)
#   SERVER_CPUS     taskset CPU list for the servers (default: none)
#   LOAD_CPUS       taskset CPU list for wsload and echo_client (default: none)
#
# It builds only the targets it runs (echo_server, beast_echo_server, echo_client) in
# BUILD_DIR, configuring a Release build there if there is none. Every server
# it starts is stopped on every path, including errors and Ctrl-C.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
wsload="${1:-${WSLOAD:-}}"
servers="${SERVERS-ours-tpc ours-pool ours-iocp beast beast4 beast4-ctx node}"
tls_runs="${TLS_RUNS:-0}"
if [ -z "$servers" ] && [ "$tls_runs" = 1 ]; then
  wsload=/bin/false  # only the client table: wsload is not run
elif [ -z "$wsload" ] || [ ! -x "$wsload" ]; then
  echo "usage: $0 WSLOAD_BINARY   (or set WSLOAD; build it from the wsload tool's folder:" >&2
  echo "       g++ -O2 -std=c++17 -pthread -o /tmp/wsload wsload.cpp)" >&2
  exit 2
fi
wsload="$(cd "$(dirname "$wsload")" && pwd)/$(basename "$wsload")"
build="${BUILD_DIR:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
duration="${DURATION:-5}"
conns="${CONNS:-100}"
idle_conns="${IDLE_CONNS:-5000}"
client_threads="${CLIENT_THREADS:-4}"
repeat="${REPEAT:-3}"
sizes="${SIZES:-32 16k 1m}"
started_at="$(date -u '+%Y-%m-%d %H:%M UTC')"
logs="${LOG_DIR:-$(mktemp -d /tmp/echo-bench.XXXXXX)}"
mkdir -p "$logs"

# Each idle connection takes a descriptor in wsload and one in the server.
want_fds=$((idle_conns + 1024))
hard_fds="$(ulimit -Hn)"
if [ "$hard_fds" != unlimited ] && [ "$hard_fds" -lt "$want_fds" ]; then want_fds="$hard_fds"; fi
ulimit -n "$want_fds"

# Servers and load apart on the cores, when asked: steadier ratios on a
# shared machine.
server_pin=()
load_pin=()
if [ -n "${SERVER_CPUS:-}" ]; then server_pin=(taskset -c "$SERVER_CPUS"); fi
if [ -n "${LOAD_CPUS:-}" ]; then load_pin=(taskset -c "$LOAD_CPUS"); fi

# ---- servers started by this script; each is stopped on every path
started=()
stop_server() {
  local pid="$1"
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do  # 10 s for a clean stop, then no more waiting
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local pid
  for pid in "${started[@]}"; do stop_server "$pid"; done
  started=()
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- build what is run
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "configuring a Release build in $build" >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
targets="$(cmake --build "$build" --target help 2>/dev/null || true)"
to_build=()
for t in echo_server beast_echo_server echo_client raw_echo_server; do
  if grep -qw "$t" <<<"$targets"; then to_build+=("$t"); fi
done
if ((${#to_build[@]})); then
  cmake --build "$build" --target "${to_build[@]}" >"$logs/build.log" 2>&1 ||
    { echo "build failed, see $logs/build.log" >&2; exit 1; }
fi

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# server_command NAME PORT: the command line of one server, or nothing if it
# is not available here (the reason goes to stderr).
server_command() {
  local port="$2"
  case "$1" in
    ours-tpc | ours-pool | ours-iocp)
      if [ ! -x "$build/bench/echo_server" ]; then echo "no $build/bench/echo_server" >&2; return; fi
      if [ "$1" = ours-pool ]; then
        echo "$build/bench/echo_server --port $port --thread-pool"
      elif [ "$1" = ours-iocp ]; then
        echo "$build/bench/echo_server --port $port --iocp --iocp-threads ${IOCP_THREADS:-4} --workers ${IOCP_WORKERS:-8}"
      else
        echo "$build/bench/echo_server --port $port"
      fi
      ;;
    raw)
      if [ ! -x "$build/bench/raw_echo_server" ]; then echo "no $build/bench/raw_echo_server" >&2; return; fi
      echo "$build/bench/raw_echo_server --port $port"
      ;;
    beast | beast4 | beast4-ctx)
      if [ ! -x "$build/bench/beast_echo_server" ]; then
        echo "no $build/bench/beast_echo_server (Boost 1.81 not found at configure time)" >&2
        return
      fi
      if [ "$1" = beast4 ]; then
        echo "$build/bench/beast_echo_server --port $port --threads ${BEAST_THREADS:-4}"
      elif [ "$1" = beast4-ctx ]; then
        echo "$build/bench/beast_echo_server --port $port --threads ${BEAST_THREADS:-4} --context-per-thread"
      else
        echo "$build/bench/beast_echo_server --port $port"
      fi
      ;;
    ours-tls | ours-iocp-tls)
      if [ ! -x "$build/bench/echo_server" ]; then echo "no $build/bench/echo_server" >&2; return; fi
      if [ "$1" = ours-iocp-tls ]; then
        echo "$build/bench/echo_server --port $port --tls $logs/srv.pem $logs/srv.key --iocp --iocp-threads ${IOCP_THREADS:-4} --workers ${IOCP_WORKERS:-8}"
      else
        echo "$build/bench/echo_server --port $port --tls $logs/srv.pem $logs/srv.key"
      fi
      ;;
    node | node-tls)
      if ! command -v node >/dev/null || [ ! -d "$root/tests/interop/node/node_modules/ws" ]; then
        echo "no node or no tests/interop/node/node_modules (run scripts/setup-node-peers.sh)" >&2
        return
      fi
      if [ "$1" = node-tls ]; then
        echo "node $root/bench/peers/ws_echo.js --port $port --tls $logs/srv.pem $logs/srv.key"
      else
        echo "node $root/bench/peers/ws_echo.js --port $port"
      fi
      ;;
    *) echo "unknown server $1" >&2 ;;
  esac
}

# start_server NAME LOG: starts it on a free port with its output in LOG (a
# new file); sets server_pid and server_port. A port taken between the pick
# and the bind only costs a retry.
start_server() {
  local name="$1" log="$2" try cmd
  : >"$log"
  for try in 1 2 3; do
    server_port="$(free_port)"
    cmd="$(server_command "$name" "$server_port" 2>>"$log")"
    [ -n "$cmd" ] || return 1
    echo "\$ $cmd" >>"$log"
    # shellcheck disable=SC2086  # the command line is split on purpose
    "${server_pin[@]}" $cmd >>"$log" 2>&1 </dev/null &
    server_pid=$!
    started+=("$server_pid")
    for _ in $(seq 300); do  # 30 s to print "ready"
      if grep -q '^ready' "$log"; then return 0; fi
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    stop_server "$server_pid"
    echo "(start $try failed)" >>"$log"
  done
  return 1
}

# median_run LINES: of lines "msgs_per_s output-file", the file of the median run.
median_run() {
  local count
  count="$(printf '%s' "$1" | wc -l)"
  printf '%s' "$1" | sort -n | sed -n "$(((count + 1) / 2))p" | cut -d' ' -f2-
}

# result KEY FILE: a value from wsload's "RESULT key=value ..." line.
result() { sed -n "s/^RESULT .* $1=\([^ ]*\).*/\1/p" "$2" | tail -n 1; }

failed=0
# measure NAME TAG ARGS...: starts a fresh server (so no run measures what the
# one before left), runs wsload against it and stops it. Sets out to wsload's
# output file; returns non-zero if the server did not start or wsload reported
# an error.
measure() {
  local name="$1" tag="$2" ok=0
  shift 2
  out="$logs/$name.$tag.txt"
  echo "running $name: $tag" >&2
  if ! start_server "$name" "$logs/$name.$tag.server.log"; then
    echo "server did not start, see $logs/$name.$tag.server.log" >"$out"
    cleanup
    return 1
  fi
  local mode=()
  [ "$name" = raw ] && mode=(--raw)
  if [ "$tag" != idle ]; then
    "${load_pin[@]}" "$wsload" -p "$server_port" --pid "$server_pid" "${mode[@]}" "$@" >"$out" 2>&1 || ok=1
  else
    "${load_pin[@]}" "$wsload" -p "$server_port" --pid "$server_pid" "$@" >"$out" 2>&1 &
    local load=$!
    idle_cpu="$(idle_cpu_pct "$load")"
    wait "$load" || ok=1
  fi
  cleanup
  return "$ok"
}

# idle_cpu_pct WSLOAD_PID: once all idle connections are open, the server's
# CPU use over two seconds, in percent of one core (wsload reports it only
# for echo runs). Empty if the connections never all opened.
idle_cpu_pct() {
  local load="$1" ticks0 ticks1
  for _ in $(seq 300); do
    kill -0 "$load" 2>/dev/null || return 0
    if (($(ss -Htn state established "( sport = :$server_port )" | wc -l) >= idle_conns)); then break; fi
    sleep 0.1
  done
  sleep 0.5
  ticks0="$(awk '{print $14 + $15}' "/proc/$server_pid/stat")" || return 0
  sleep 2
  ticks1="$(awk '{print $14 + $15}' "/proc/$server_pid/stat")" || return 0
  echo "$(((ticks1 - ticks0) * 100 / (2 * $(getconf CLK_TCK))))%"
}

echo_args=(-c "$conns" -d "$duration" -T "$client_threads")
idle_args=(--idle -c "$idle_conns" -d 5 --settle 2 -T "$client_threads")
available=()
declare -A missing  # server -> why it is not run
for name in $servers; do
  if [ -n "$(server_command "$name" 0 2>"$logs/$name.missing")" ]; then
    rm -f "$logs/$name.missing"
    available+=("$name")
  else
    missing[$name]="$(cat "$logs/$name.missing")"
  fi
done

# Echo runs: REPEAT rounds, each round going once through every server and
# size, so that a background load that comes and goes falls on all servers
# alike; each cell shows the run with the median msg/s. A failed run fails
# its cell.
declare -A runs   # "server size" -> lines "msgs_per_s output-file"
declare -A broken # "server size" -> output file of a failed run
for ((i = 1; i <= repeat; i++)); do
  for name in "${available[@]}"; do
    for size in $sizes; do
      if measure "$name" "echo$size.$i" "${echo_args[@]}" -s "$size"; then
        runs["$name $size"]+="$(result msgs_per_s "$out") $out"$'\n'
      else
        failed=1
        broken["$name $size"]="$out"
      fi
    done
  done
done

rows=()
declare -A echo_median idle_kb  # for the ratios below the table
for name in $servers; do
  if [ -n "${missing[$name]+set}" ]; then
    rows+=("| $name | not run: ${missing[$name]} | | | | | | | |")
    continue
  fi
  row="| $name"
  for size in $sizes; do
    if [ -n "${broken["$name $size"]+set}" ]; then
      row+=" | failed: see ${broken["$name $size"]} | | "
      continue
    fi
    out="$(median_run "${runs["$name $size"]}")"
    echo_median["$name $size"]="$(result msgs_per_s "$out")"
    row+=" | $(result msgs_per_s "$out") | $(result MB_per_s "$out") | $(result server_cpu_pct "$out")%"
  done
  idle_cpu=""
  if [ "$name" = raw ]; then
    row+=" | - | - |"  # no WebSocket handshake, no idle run
  elif measure "$name" idle "${idle_args[@]}"; then
    idle_kb["$name"]="$(result per_conn_kb "$out")"
    row+=" | $(result per_conn_kb "$out") | $idle_cpu |"
  else
    failed=1
    row+=" | failed: see $out | |"
  fi
  rows+=("$row")
done

# ---- the client table (TLS_RUNS=1): echo_client against a fresh server per run
# measure_client NAME TAG URL_SCHEME ARGS...: like measure, with echo_client.
measure_client() {
  local name="$1" tag="$2" scheme="$3" ok=0
  shift 3
  out="$logs/client.$name.$tag.txt"
  echo "running echo_client against $name: $tag" >&2
  if ! start_server "$name" "$logs/client.$name.$tag.server.log"; then
    echo "server did not start, see $logs/client.$name.$tag.server.log" >"$out"
    cleanup
    return 1
  fi
  "${load_pin[@]}" "$build/bench/echo_client" --url "$scheme://127.0.0.1:$server_port/" "$@" >"$out" 2>&1 || ok=1
  cleanup
  return "$ok"
}

client_rows=()
client_ratios=()
if [ "$tls_runs" = 1 ]; then
  # A CA and a server certificate for 127.0.0.1 that it signed.
  (
    cd "$logs"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -subj /CN=bench-CA -addext basicConstraints=critical,CA:TRUE -keyout ca.key -out ca.pem
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
      -keyout srv.key -out srv.csr
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >srv.ext
    openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile srv.ext -out srv.pem
  ) >"$logs/certificates.log" 2>&1 || { echo "openssl failed, see $logs/certificates.log" >&2; exit 1; }
  # row: label server scheme extra-args
  client_cases=(
    "ours ws://|ours-tpc|ws|"
    "ours wss://, OpenSSL handler|ours-tls|wss|--ca $logs/ca.pem"
    "ours wss://, SChannel-shaped handler|ours-tls|wss|--ca $logs/ca.pem --schannel"
    "node wss://, OpenSSL handler|node-tls|wss|--ca $logs/ca.pem"
    "node wss://, SChannel-shaped handler|node-tls|wss|--ca $logs/ca.pem --schannel"
    "ours-iocp ws://|ours-iocp|ws|"
    "ours-iocp wss://, OpenSSL handler|ours-iocp-tls|wss|--ca $logs/ca.pem"
  )
  declare -A client_runs client_broken client_median
  for ((i = 1; i <= repeat; i++)); do
    for entry in "${client_cases[@]}"; do
      IFS='|' read -r label name scheme extra <<<"$entry"
      for size in 32 16k; do
        bytes="$size"
        [ "$size" = 16k ] && bytes=16384
        tag="$(tr -c 'a-z0-9' '_' <<<"$label").$size.$i"
        # shellcheck disable=SC2086  # the extra arguments are split on purpose
        if measure_client "$name" "$tag" "$scheme" -c "$conns" -d "$duration" -s "$bytes" $extra; then
          client_runs["$label $size"]+="$(result msgs_per_s "$out") $out"$'\n'
        else
          failed=1
          client_broken["$label $size"]="$out"
        fi
      done
    done
  done
  for entry in "${client_cases[@]}"; do
    IFS='|' read -r label name scheme extra <<<"$entry"
    row="| $label"
    for size in 32 16k; do
      if [ -n "${client_broken["$label $size"]+set}" ]; then
        row+=" | failed: see ${client_broken["$label $size"]} | "
        continue
      fi
      out="$(median_run "${client_runs["$label $size"]}")"
      client_median["$label $size"]="$(result msgs_per_s "$out")"
      row+=" | $(result msgs_per_s "$out") | $(result MB_per_s "$out")"
    done
    client_rows+=("$row |")
  done
  # ratio NAME A B SIZE: msgs/s of row A over row B at SIZE, two decimals.
  ratio() {
    local a="${client_median["$2 $4"]:-}" b="${client_median["$3 $4"]:-}"
    if [ -n "$a" ] && [ -n "$b" ] && [ "$b" != 0 ]; then
      client_ratios+=("$1 ($4): $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')x")
    else
      client_ratios+=("$1 ($4): not measured")
    fi
  }
  for size in 32 16k; do
    ratio "our TLS server / Node's TLS server" "ours wss://, OpenSSL handler" "node wss://, OpenSSL handler" "$size"
    ratio "our TLS echo / our plain echo" "ours wss://, OpenSSL handler" "ours ws://" "$size"
    ratio "SChannel-shaped / OpenSSL handler" "ours wss://, SChannel-shaped handler" "ours wss://, OpenSSL handler" "$size"
    ratio "completion-port TLS echo / its plain echo" "ours-iocp wss://, OpenSSL handler" "ours-iocp ws://" "$size"
  done
fi

if ((${#rows[@]})); then
  echo "Echo benchmark, started $started_at, $(nproc) CPUs ($(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1)), build type ${build_type:-unset}"
  echo
  header="| server"
  rule="|---"
  for size in $sizes; do
    header+=" | $size msg/s | $size MB/s | $size server CPU"
    rule+="|---:|---:|---:"
  done
  echo "$header | idle KiB/conn | idle server CPU |"
  echo "$rule|---:|---:|"
  printf '%s\n' "${rows[@]}"
  echo
  # The completion-port server against the others of the run (msg/s; at
  # one size the MB/s ratio is the same).
  if [ -n "${echo_median["ours-iocp ${sizes%% *}"]:-}" ]; then
    for other in ours-tpc beast beast4 beast4-ctx raw; do
      for size in $sizes; do
        a="${echo_median["ours-iocp $size"]:-}" b="${echo_median["$other $size"]:-}"
        if [ -n "$a" ] && [ -n "$b" ] && [ "$b" != 0 ]; then
          echo "ours-iocp / $other msg/s ($size): $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')x"
        fi
      done
    done
    echo "idle KiB/conn: ours-iocp ${idle_kb[ours-iocp]:-?}, ours-tpc ${idle_kb[ours-tpc]:-?}"
    echo
  fi
  echo "Command: SERVER_CPUS=${SERVER_CPUS:-} LOAD_CPUS=${LOAD_CPUS:-} WSLOAD=$wsload BUILD_DIR=$build DURATION=$duration CONNS=$conns IDLE_CONNS=$idle_conns CLIENT_THREADS=$client_threads REPEAT=$repeat SIZES=\"$sizes\" $0"
  echo "Each run is one wsload run against a freshly started server; echo cells show the median of $repeat rounds:"
  echo "  wsload -p PORT --pid PID ${echo_args[*]} -s SIZE     (SIZE: $sizes)"
  echo "  wsload -p PORT --pid PID ${idle_args[*]}"
  echo "MB/s is echoed payload in one direction (MB = 1e6); server CPU is percent of one core;"
  echo "idle KiB/conn is the server's VmRSS growth per idle connection, its CPU sampled over 2 s while they are held."
  echo "Logs: $logs"
else
  echo "Echo benchmark, started $started_at, $(nproc) CPUs ($(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1)), build type ${build_type:-unset}"
  echo "Logs: $logs"
fi
if ((${#client_rows[@]})); then
  echo
  echo "Client table: echo_client, $conns connections, one binary message in flight each, $duration s per run, median of $repeat rounds"
  echo
  echo "| echo_client against | 32 B msg/s | 32 B MB/s | 16 KiB msg/s | 16 KiB MB/s |"
  echo "|---|---:|---:|---:|---:|"
  printf '%s\n' "${client_rows[@]}"
  echo
  printf '%s\n' "${client_ratios[@]}"
  echo "  echo_server --port P [--tls srv.pem srv.key]; node bench/peers/ws_echo.js --port P --tls srv.pem srv.key"
  echo "  echo_client --url ws[s]://127.0.0.1:P/ -c $conns -d $duration -s 32 (and -s 16384) [--ca ca.pem] [--schannel]"
fi
if [ "$build_type" != Release ]; then echo "Note: $build is a ${build_type:-no-type} build; figures of a Release build are the ones to compare."; fi
exit "$failed"
