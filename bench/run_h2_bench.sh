#!/usr/bin/env bash
# HTTP/2 file serving: h2load against bench/h2_server and against nghttpd
# serving the same files over TLS on 127.0.0.1 (1 KiB, "Teslowen.html" of about
# 4 KiB as our server fills it in, and 1 MiB), in one
# run, in two shapes: one connection with 100 streams in flight
# (-c 1 -m 100) and 50 connections with 10 each on 4 client threads
# (-c 50 -m 10 -t 4). Each round runs both servers on every shape and file,
# one after the other, the order swapped from one round to the next. Prints
# requests/s and MB/s per server, and our requests/s as a ratio of nghttpd's.
#
#   bench/run_h2_bench.sh            # BUILD_DIR (default build) holds bench/h2_server
#
# N_SMALL and N_LARGE set the request counts (20000 and 400), ROUNDS the
# rounds (3); H2_SERVER names another h2_server binary (an older build).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
server="${H2_SERVER:-$build/bench/h2_server}"
n_small="${N_SMALL:-20000}"
n_large="${N_LARGE:-400}"
rounds="${ROUNDS:-3}"
for tool in h2load nghttpd openssl python3 curl; do
  command -v "$tool" >/dev/null || { echo "run_h2_bench: $tool is missing (scripts/setup-deps.sh)" >&2; exit 1; }
done
[ -x "$server" ] || { echo "run_h2_bench: build $server first" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -days 1 -subj /CN=localhost >/dev/null 2>&1
mkdir "$work/docs"
# The same bytes as h2_server's generated pages: letters, then CR LF.
python3 - "$work/docs" <<'PY'
import sys
for name, size in (("bench-1k.html", 1024), ("bench-1m.html", 1024 * 1024)):
    with open(f"{sys.argv[1]}/{name}", "wb") as out:
        out.write(bytes(ord("a") + i % 26 for i in range(size - 2)) + b"\r\n")
PY

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ours_port="$(free_port)"
"$server" --port "$ours_port" --cert "$work/cert.pem" --key "$work/key.pem" >"$work/ours.log" 2>&1 &
pids+=($!)
theirs_port="$(free_port)"
nghttpd --htdocs="$work/docs" "$theirs_port" "$work/key.pem" "$work/cert.pem" >"$work/nghttpd.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q ready "$work/ours.log" 2>/dev/null && break
  sleep 0.1
done
sleep 0.5
# The page as our server answers it, placeholders filled, for nghttpd too:
# with its 4 KiB, 17 answers in flight pass 64 KiB.
curl -sk --http2 "https://127.0.0.1:$ours_port/Teslowen.html" -o "$work/docs/Teslowen.html"

files="bench-1k.html Teslowen.html bench-1m.html"
for file in $files; do
  for port in "$ours_port" "$theirs_port"; do
    if ! h2load -c 1 -n 1 "https://127.0.0.1:$port/$file" 2>&1 | grep -q '1 succeeded'; then
      echo "run_h2_bench: the server on port $port failed on $file" >&2
      exit 1
    fi
  done
done

# One h2load run: "requests/s MB/s".
measure() { # port file n shape...
  local port="$1" file="$2" n="$3"
  shift 3
  local line
  line="$(h2load "$@" -n "$n" "https://127.0.0.1:$port/$file" 2>&1 | grep '^finished in' || true)"
  [ -n "$line" ] || { echo "0 0"; return; }
  # h2load scales its unit (KB/s, MB/s, GB/s); the table is in MB/s.
  sed -E 's/.* ([0-9.]+) req\/s, ([0-9.]+)([KMG])B\/s.*/\1 \2 \3/' <<<"$line" |
    awk '{ f = $3 == "K" ? 1 / 1024 : ($3 == "G" ? 1024 : 1); printf "%s %.2f\n", $1, $2 * f }'
}

printf '%-5s %-16s %-14s %14s %9s %14s %9s %7s\n' round shape file 'h2_server r/s' 'MB/s' \
  'nghttpd r/s' 'MB/s' ratio
for round in $(seq "$rounds"); do
  for shape in "-c 1 -m 100" "-c 50 -m 10 -t 4"; do
    for file in $files; do
      n="$n_small"
      [ "$file" = bench-1m.html ] && n="$n_large"
      # shellcheck disable=SC2086
      if [ $((round % 2)) -eq 1 ]; then
        ours="$(measure "$ours_port" "$file" "$n" $shape)"
        theirs="$(measure "$theirs_port" "$file" "$n" $shape)"
      else
        theirs="$(measure "$theirs_port" "$file" "$n" $shape)"
        ours="$(measure "$ours_port" "$file" "$n" $shape)"
      fi
      read -r ours_rps ours_mbs <<<"$ours"
      read -r theirs_rps theirs_mbs <<<"$theirs"
      ratio="$(awk -v a="$ours_rps" -v b="$theirs_rps" 'BEGIN { printf "%.2fx", (b > 0 ? a / b : 0) }')"
      printf '%-5s %-16s %-14s %14s %9s %14s %9s %7s\n' "$round" "$shape" "$file" "$ours_rps" \
        "$ours_mbs" "$theirs_rps" "$theirs_mbs" "$ratio"
    done
  done
done
