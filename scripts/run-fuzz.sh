#!/usr/bin/env bash
# Runs every fuzz target in <build-dir> for an equal share of one time budget.
# usage: run-fuzz.sh <build-dir> [total-seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"
budget="${2:-120}"
mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x | sort)
if ((${#targets[@]} == 0)); then
  echo "run-fuzz: no fuzz targets in $build/fuzz" >&2
  exit 1
fi
share=$((budget / ${#targets[@]}))
((share < 5)) && share=5
for t in "${targets[@]}"; do
  name="$(basename "$t")"
  parser="${name%_fuzz}"
  corpus_src="$root/fuzz/corpus/$parser"
  work="$build/fuzz-corpus/$parser"
  mkdir -p "$work"
  args=(-max_total_time="$share" -print_final_stats=1 -rss_limit_mb=2048 -timeout=10)
  [ -f "$root/fuzz/dict/$parser.dict" ] && args+=(-dict="$root/fuzz/dict/$parser.dict")
  dirs=("$work")
  [ -d "$corpus_src" ] && dirs+=("$corpus_src")
  echo "== fuzz $name for ${share}s"
  "$t" "${args[@]}" "${dirs[@]}" >"$build/$name.log" 2>&1 || {
    tail -n 60 "$build/$name.log"
    echo "run-fuzz: $name failed" >&2
    exit 1
  }
  grep -E 'stat::number_of_executed_units|Done ' "$build/$name.log" | tail -n 2 || true
done
