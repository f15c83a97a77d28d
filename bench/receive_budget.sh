#!/usr/bin/env bash
# Peak memory of sonded (VmHWM) when 400 TCP probes meet a peer that sends
# 1 MiB - 10 bytes on each connection and then holds it, the probes waiting
# for a pattern that never comes. Every probe must get exactly one reply.
#
# Usage: bench/receive_budget.sh [SONDED_BUILD_DIR] [PEER_BUILD_DIR]
#   (default build build: e.g. /work/main/build build, to measure another
#   tree's sonded with this tree's peer and client)
set -euo pipefail
cd "$(dirname "$0")/.."
service_build=${1:-build}
tools_build=${2:-build}
probes=400
bytes=$((1048576 - 10))
for p in "$service_build/sonded" "$tools_build/sonde" "$tools_build/bench/flood_peer"; do
  [ -x "$p" ] || { echo "receive_budget: $p missing; run scripts/build first" >&2; exit 2; }
done

address=127.93.$(($$ % 250 + 1)).1
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$tools_build/bench/flood_peer" "$address" "$bytes" >"$work/peer.out" &
pids+=($!)
for _ in $(seq 100); do grep -q '^port' "$work/peer.out" 2>/dev/null && break; sleep 0.05; done
port=$(awk '/^port/ {print $2}' "$work/peer.out")

SONDE_BUS="unix:$work/sonde.sock" "$service_build/sonded" >"$work/sonded.out" 2>&1 &
sonded=$!
pids+=("$sonded")
for _ in $(seq 200); do [ -S "$work/sonde.sock" ] && break; sleep 0.05; done
hwm() { awk '/^VmHWM/ {print $2 " " $3}' "/proc/$sonded/status"; }
before=$(hwm)

for _ in $(seq "$probes"); do echo "$address:$port"; done >"$work/targets"
"$tools_build/sonde" --bus "unix:$work/sonde.sock" --json -q -c "$probes" -t 30s \
  -f "$work/targets" tcp --expect1 'never-sent' >"$work/replies" || true
after=$(hwm)

replies=$(wc -l <"$work/replies")
summary=$(grep -o '"status":"[a-z]*"' "$work/replies" | sort | uniq -c | tr -s ' ' | paste -sd, -)
texts=$(grep -o '"text":"[^"]*"' "$work/replies" | sort | uniq -c | tr -s ' ' | paste -sd, - || true)
echo "sonded: $service_build/sonded"
echo "probes: $probes, replies: $replies ($summary)"
[ -n "$texts" ] && echo "failure texts: $texts"
echo "VmHWM before: $before, after: $after"
