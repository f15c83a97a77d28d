#!/usr/bin/env bash
# A/B of the NetBIOS sweep: `sonde netbios 127.1.0.0/16` in-process from two
# build trees, run alternately against the same bench/netbios_responder in a
# private network namespace (as bench/netbios_sweep.sh does), ROUNDS runs
# each. Prints each run, the median rates, the ratio B/A and the difference
# per reply (the cost, or saving, of whatever B does differently).
#
# Usage: bench/netbios_ab.sh A_BUILD_DIR B_BUILD_DIR [ROUNDS]   (default 5)
#   The responder comes from B_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/netbios_bench_env.sh
. bench/netbios_bench_env.sh
enter_private_network "$@"
shift
a=$(realpath "$1"); b=$(realpath "$2"); rounds=${3:-5}
for program in "$a/sonde" "$b/sonde" "$b/bench/netbios_responder"; do
  [ -x "$program" ] || { echo "netbios_ab: $program missing" >&2; exit 2; }
done

scratch=$(mktemp -d)
cleanup() {
  [ -n "$responder" ] && kill "$responder" 2>/dev/null && wait "$responder" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

start_responder "$b" 600

hosts=65536
run() {  # build label
  local t0 t1 answered
  t0=$(date +%s.%N)
  "${pin_requester[@]}" "$1/sonde" --no-progress netbios 127.1.0.0/16 >"$scratch/out" \
    2>"$scratch/err" || true
  t1=$(date +%s.%N)
  answered=$(grep -oE '[0-9]+ answered' "$scratch/err" | grep -oE '[0-9]+' || echo 0)
  awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}' >>"$scratch/$2.seconds"
  printf '%s: %d answered in %.3f s\n' "$2" "$answered" "$(tail -n1 "$scratch/$2.seconds")"
}
for round in $(seq "$rounds"); do
  run "$a" A
  run "$b" B
done
ta=$(median <"$scratch/A.seconds")
tb=$(median <"$scratch/B.seconds")
printf 'median seconds: A %.3f (%s), B %.3f (%s)\n' "$ta" "$a" "$tb" "$b"
awk -v a="$ta" -v b="$tb" -v n=$hosts 'BEGIN {
  printf "speed ratio B/A: %.3f; B - A per reply: %.0f ns\n", a / b, (b - a) / n * 1e9 }'
