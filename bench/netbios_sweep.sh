#!/usr/bin/env bash
# NetBIOS sweep benchmark: `sonde netbios 127.1.0.0/16` (default concurrency)
# against bench/netbios_responder, in-process, through a `sonded` on the unix
# bus and through a `sonded` on NATS (a nats-server on loopback), next to the
# floor measured in the same run (bench/netbios_floor, same queries, same
# in-flight bound), and the memory each lookup in flight costs.
#
# Runs inside a private network namespace, where the responder may bind
# 0.0.0.0:137 and answer for every 127.x.y.z without touching the host.
# Usage: bench/netbios_sweep.sh [BUILD_DIR]   (default build/, from scripts/build)
#   SWEEP_ROUNDS=N sets the number of rounds (default 3; medians are reported).
#   Without nats-server on the PATH the NATS figure is left out.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/netbios_bench_env.sh
. bench/netbios_bench_env.sh
enter_private_network "$@"
shift
build=$(realpath "${1:-build}")
for program in sonde sonded bench/netbios_responder bench/netbios_floor; do
  [ -x "$build/$program" ] || { echo "netbios_sweep: $build/$program missing; run scripts/build" >&2; exit 2; }
done

scratch=$(mktemp -d)
services=()
cleanup() {
  [ -n "$responder" ] && kill "$responder" 2>/dev/null && wait "$responder" 2>/dev/null
  for p in "${services[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

hosts=65536
rounds=${SWEEP_ROUNDS:-3}

# The services run where the requesters do, so each figure gets the same
# processor the floor had: only the responder runs elsewhere.
unix_bus="unix:$scratch/sonde.sock"
SONDE_BUS="$unix_bus" "${pin_requester[@]}" "$build/sonded" >"$scratch/sonded-unix.log" 2>&1 &
services+=($!)
for _ in $(seq 100); do [ -S "$scratch/sonde.sock" ] && break; sleep 0.05; done
buses=(in-process unix)
if command -v nats-server >/dev/null; then
  port=4222  # the namespace is private: nothing else listens here
  nats_bus="nats://127.0.0.1:$port"
  "${pin_responder[@]}" nats-server -a 127.0.0.1 -p $port >"$scratch/nats.log" 2>&1 &
  services+=($!)
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done
  SONDE_BUS="$nats_bus" SONDE_NAME=bench "${pin_requester[@]}" "$build/sonded" \
    >"$scratch/sonded-nats.log" 2>&1 &
  services+=($!)
  for _ in $(seq 100); do grep -q "serving sonde.cmd" "$scratch/sonded-nats.log" && break; sleep 0.05; done
  buses+=(nats)
else
  echo "netbios_sweep: nats-server not installed (scripts/install): no NATS figure" >&2
fi
bus_args() {
  case "$1" in
    in-process) ;;
    unix) echo "--bus $unix_bus" ;;
    nats) echo "--bus $nats_bus" ;;
  esac
}

start_responder "$build" 300
answered_min=$hosts
: >"$scratch/floor.rates"
for bus in "${buses[@]}"; do : >"$scratch/$bus.rates"; : >"$scratch/$bus.wall"; done
for round in $(seq "$rounds"); do
  # Floor: the bare query loop, 1024 in flight.
  floor_line=$("${pin_requester[@]}" "$build/bench/netbios_floor" --inflight 1024 127.1.0.0 $hosts || true)
  sed -E 's/.* ([0-9]+) lookups\/s.*/\1/' <<<"$floor_line" >>"$scratch/floor.rates"
  line="round $round: $floor_line"
  for bus in "${buses[@]}"; do
    # sonde: default concurrency and output.
    t0=$(date +%s.%N)
    # shellcheck disable=SC2046  # the bus arguments split on purpose
    "${pin_requester[@]}" "$build/sonde" $(bus_args "$bus") --no-progress netbios 127.1.0.0/16 \
      >"$scratch/sonde.out" 2>"$scratch/sonde.err" || true
    t1=$(date +%s.%N)
    answered=$(grep -oE '[0-9]+ answered' "$scratch/sonde.err" | grep -oE '[0-9]+' || echo 0)
    [ "$answered" -lt "$answered_min" ] && answered_min=$answered
    # The floor times its own sweep, from first query to last answer; so
    # does sonde (its summary line), which is the like-for-like figure. The
    # whole process's wall clock, start-up and exit included, is kept too.
    grep -oE '\(([0-9]+)/s\)' "$scratch/sonde.err" | tr -dc '0-9\n' | tail -n1 >>"$scratch/$bus.rates"
    awk -v n=$hosts -v a="$t0" -v b="$t1" 'BEGIN {print n / (b - a)}' >>"$scratch/$bus.wall"
    line+=$(printf '; %s: %d answered, %.0f lookups/s (%.0f by wall clock)' "$bus" "$answered" \
      "$(tail -n1 "$scratch/$bus.rates")" "$(tail -n1 "$scratch/$bus.wall")")
  done
  echo "$line"
done
floor_rate=$(median <"$scratch/floor.rates")
declare -A rate wall
for bus in "${buses[@]}"; do
  rate[$bus]=$(median <"$scratch/$bus.rates")
  wall[$bus]=$(median <"$scratch/$bus.wall")
done
stop_responder

# Memory: nothing answers now, so with --concurrency 65000 every lookup stays
# in flight until its timeout; compare with a run that has one lookup.
/usr/bin/time -f %M -o "$scratch/idle.rss" "$build/sonde" --no-progress --timeout 100 \
  netbios 127.1.0.1 >/dev/null 2>&1 || true
/usr/bin/time -f %M -o "$scratch/full.rss" "$build/sonde" --no-progress --concurrency 65000 \
  --timeout 3000 netbios 127.1.0.0/16 >/dev/null 2>&1 || true
idle_kib=$(tail -n1 "$scratch/idle.rss")
full_kib=$(tail -n1 "$scratch/full.rss")
per_lookup=$(awk -v f="$full_kib" -v i="$idle_kib" 'BEGIN {print (f - i) * 1024 / 65000}')

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
printf 'answered: %d of %d in every round and on every bus (sonde netbios 127.1.0.0/16)\n' \
  "$answered_min" $hosts
printf 'lookups/s (medians of %d): floor %.0f' "$rounds" "$floor_rate"
for bus in "${buses[@]}"; do printf ', %s %.0f' "$bus" "${rate[$bus]}"; done
printf '\n'
printf 'by wall clock of the whole sonde process:'
for bus in "${buses[@]}"; do printf ' %s %.0f' "$bus" "${wall[$bus]}"; done
printf '\n'
both() { printf '%s (wall clock %s)' "$(ratio "$1" "$2")" "$(ratio "$3" "$4")"; }
printf 'ratio in-process/floor: %s (target >= 0.60)\n' \
  "$(both "${rate[in-process]}" "$floor_rate" "${wall[in-process]}" "$floor_rate")"
printf 'ratio unix/floor: %s (target >= 0.60)\n' \
  "$(both "${rate[unix]}" "$floor_rate" "${wall[unix]}" "$floor_rate")"
[ -n "${rate[nats]:-}" ] &&
  printf 'ratio nats/unix: %s (target >= 0.60)\n' \
    "$(both "${rate[nats]}" "${rate[unix]}" "${wall[nats]}" "${wall[unix]}")"
printf 'memory: idle %d KiB, 65000 in flight %d KiB: %.0f bytes per lookup in flight (target <= 1024)\n' \
  "$idle_kib" "$full_kib" "$per_lookup"
[ "$answered_min" -eq $hosts ]
