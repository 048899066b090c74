#!/usr/bin/env bash
# HTTP/2 file serving: h2load -c 10 -m 10 against bench/h2_server and against
# nghttpd serving the same two files (1 KiB and 1 MiB) over TLS on 127.0.0.1,
# in one run. Prints requests/s and MB/s per server and file.
#
#   bench/run_h2_bench.sh            # BUILD_DIR (default build) holds bench/h2_server
#
# N_SMALL and N_LARGE set the request counts (20000 and 400).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
server="$build/bench/h2_server"
n_small="${N_SMALL:-20000}"
n_large="${N_LARGE:-400}"
for tool in h2load nghttpd openssl python3; do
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
python3 - "$work/docs" <<'EOF'
import sys
for name, size in (("bench-1k.html", 1024), ("bench-1m.html", 1024 * 1024)):
    with open(f"{sys.argv[1]}/{name}", "wb") as out:
        out.write(bytes(ord("a") + i % 26 for i in range(size - 2)) + b"\r\n")
EOF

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

printf '%-10s %-14s %12s %10s\n' server file 'requests/s' 'MB/s'
for file in bench-1k.html bench-1m.html; do
  n="$n_small"
  [ "$file" = bench-1m.html ] && n="$n_large"
  for name in h2_server nghttpd; do
    port="$ours_port"
    [ "$name" = nghttpd ] && port="$theirs_port"
    line="$(h2load -c 10 -m 10 -n "$n" "https://127.0.0.1:$port/$file" 2>&1 | grep '^finished in' || true)"
    if ! h2load -c 1 -n 1 "https://127.0.0.1:$port/$file" 2>&1 | grep -q '1 succeeded'; then
      echo "run_h2_bench: $name failed on $file" >&2
      exit 1
    fi
    rps="$(sed -E 's/.* ([0-9.]+) req\/s.*/\1/' <<<"$line")"
    # h2load scales its unit (KB/s, MB/s, GB/s); the table is in MB/s.
    mbs="$(sed -E 's/.* ([0-9.]+)([KMG])B\/s.*/\1 \2/' <<<"$line" |
      awk '{ f = $2 == "K" ? 1 / 1024 : ($2 == "G" ? 1024 : 1); printf "%.2f", $1 * f }')"
    printf '%-10s %-14s %12s %10s\n' "$name" "$file" "$rps" "$mbs"
  done
done
