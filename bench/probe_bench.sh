#!/usr/bin/env bash
# Probe benchmark: 10,000 TCP and 10,000 UDP probes through `sonde tcp` and
# `sonde udp` in-process, each against a floor measured in the same run: a
# bare epoll client (bench/probe_floor.cpp) doing the same exchange with the
# same bound on probes in flight, against the same loopback peers
# (bench/probe_peers.cpp).
#
#   TCP: connect, wait for the banner (^220), send "PING\r\n", expect \+PONG.
#   UDP: send "PING", expect the echo.
#
# Connections are spread over 100 loopback addresses (127.90.X.1-100, one
# listener per address), so 10,000 client connections, each left in
# TIME_WAIT by the client's close, use 100 distinct 4-tuples per local port
# instead of exhausting the ephemeral ports towards one address.
#
# Each kind runs ROUNDS times, floor and sonde back to back; the ratios are
# taken per round and their medians reported, since other load on a shared
# host moves both alike. p99 comes from the elapsed_ms of sonde's JSON Lines
# (the service's own measure) and from the floor's per-probe clock. Memory per TCP probe in flight: the resident size of `sonde` with
# 10,000 probes held in flight against a silent peer, less its size with the
# same 10,000 targets but one probe in flight, divided by the difference.
#
# Usage: bench/probe_bench.sh [BUILD_DIR] [ROUNDS]     (default build, 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-5}
probes=10000
inflight=1024
addrs=100
timeout_ms=2000  # a probe without an answer by then fails, in sonde and in the floor

for p in "$build/sonde" "$build/bench/probe_peers" "$build/bench/probe_floor"; do
  [ -x "$p" ] || { echo "probe_bench: $p missing; run scripts/build first" >&2; exit 2; }
done

net=127.90.$(($$ % 250 + 1))
work=$(mktemp -d)
peers_pid=
cleanup() {
  [ -n "$peers_pid" ] && kill "$peers_pid" 2>/dev/null && wait "$peers_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$build/bench/probe_peers" "$net.1" "$addrs" >"$work/peers" &
peers_pid=$!
for _ in $(seq 100); do [ -s "$work/peers" ] && break; sleep 0.05; done
port=$(awk '/^port/ {print $2}' "$work/peers")
[ -n "$port" ] || { echo "probe_bench: peers did not start" >&2; exit 2; }
silent_port=$((port + 1))

targets=()
silent_targets=()
for _ in $(seq $((probes / addrs))); do
  targets+=("$net.1-$addrs:$port")
  silent_targets+=("$net.1-$addrs:$silent_port")
done

now_ns() { date +%s%N; }
# p99 of the elapsed_ms values in a JSON Lines file
p99_of() {
  grep -o '"elapsed_ms":[0-9]*' "$1" | cut -d: -f2 | sort -n |
    awk '{v[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; print v[i]}'
}

field() { awk -v f="$1" '{for (i = 1; i < NF; i++) if ($i == f) print $(i + 1)}'; }

run_kind() {  # kind, sonde script arguments...
  local kind=$1
  shift
  : >"$work/$kind.rounds"
  for r in $(seq "$rounds"); do
    local line frate fp99
    line=$("$build/bench/probe_floor" "$kind" "$net.1" "$addrs" "$port" "$probes" "$inflight" \
      "$timeout_ms")
    echo "  round $r $line"
    frate=$(field probes_per_s <<<"$line")
    fp99=$(field p99_ms <<<"$line")

    local t0 t1 ok rate p99 cli_p99
    t0=$(now_ns)
    "$build/sonde" --json --no-progress --timeout "$timeout_ms" --concurrency "$inflight" \
      "$kind" "${targets[@]}" "$@" >"$work/$kind.json" 2>"$work/$kind.err" || true
    t1=$(now_ns)
    ok=$(grep -c '"status":"ok"' "$work/$kind.json" || true)
    rate=$(awk -v n="$probes" -v ns=$((t1 - t0)) 'BEGIN {printf "%.0f", n / (ns / 1e9)}')
    p99=$(p99_of "$work/$kind.json")
    cli_p99=$(grep -o 'p99 [0-9.]* ms' "$work/$kind.err" | awk '{print $2}')
    echo "  round $r sonde $kind probes $probes ok $ok seconds" \
      "$(awk -v ns=$((t1 - t0)) 'BEGIN {printf "%.3f", ns / 1e9}') probes_per_s $rate" \
      "p99_ms $p99 (client-side p99 ${cli_p99:-?} ms)"
    # A lost UDP datagram costs its probe the timeout; more than 1% lost is no measurement.
    [ "$ok" -ge $((probes * 99 / 100)) ] || {
      echo "probe_bench: only $ok of $probes $kind probes succeeded" >&2
      exit 1
    }
    # Floor and sonde run back to back, so their ratio is taken per round:
    # other load on the host shifts both alike.
    echo "$frate $rate $fp99 $p99" >>"$work/$kind.rounds"
  done
  # TCP is to stay at 0.8 of its floor, UDP at 0.6, in every round.
  local target=0.60
  [ "$kind" = tcp ] && target=0.80
  awk -v k="$kind" -v target="$target" '
    { fr[NR] = $1; sr[NR] = $2; fp[NR] = $3; sp[NR] = $4; rr[NR] = $2 / $1; pr[NR] = $4 / $3 }
    function median(a, n,   i, j, t) {
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return a[int((n + 1) / 2)]
    }
    END {
      n = NR
      rounds = ""; low = 0
      for (i = 1; i <= n; i++) { rounds = rounds sprintf(" %.2f", rr[i]); if (rr[i] < target) low++ }
      printf "%s: ratio of each round:%s (%d of %d below %.2f)\n", k, rounds, low, n, target
      printf "%s: sonde %d probes/s, floor %d probes/s (medians); ratio %.2f (median of rounds; target >= %.2f)\n", k, median(sr, n), median(fr, n), median(rr, n), target
      printf "%s: p99 sonde %.1f ms, floor %.1f ms (medians); ratio %.2f (median of rounds; target <= 2.00)\n", k, median(sp, n), median(fp, n), median(pr, n)
    }' "$work/$kind.rounds" | tee -a "$work/summary"
}

echo "peers on $net.1-$addrs port $port (silent port $silent_port); $probes probes, $inflight in flight, $rounds rounds"
echo "TCP"
run_kind tcp --expect1 '^220' --send2 'PING\r\n' --expect2 '\+PONG'
echo "UDP"
run_kind udp --send1 PING --expect1 '^PING$'

# Memory: resident size while the probes wait on a silent peer.
rss_in_flight() {  # concurrency
  "$build/sonde" --json --no-progress --timeout 4000 --concurrency "$1" tcp "${silent_targets[@]}" \
    --expect1 '^220' --send2 'PING\r\n' --expect2 '\+PONG' >/dev/null 2>&1 &
  local pid=$!
  sleep 2
  awk '/^VmRSS/ {print $2}' "/proc/$pid/status"
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}
echo "memory"
rss_all=$(rss_in_flight "$probes")
rss_one=$(rss_in_flight 1)
awk -v a="$rss_all" -v o="$rss_one" -v n="$probes" 'BEGIN {
  printf "  sonde resident: %d KiB with %d TCP probes in flight, %d KiB with 1\n", a, n, o
  printf "tcp: memory per probe in flight %.2f KiB (target <= 4 KiB)\n", (a - o) / (n - 1)
}' | tee -a "$work/summary"
echo "summary"
cat "$work/summary"
