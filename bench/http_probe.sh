#!/usr/bin/env bash
# /probe through sonded's HTTP road against the blackbox exporter (Debian
# prometheus-blackbox-exporter), in the same run, on the same TCP peer
# (bench/probe_peers: banner "220", then PING -> +PONG) and the same exchange,
# driven by wrk with the same concurrency. Targets rotate over 100 loopback
# addresses of the peer so connections do not run out of 4-tuples.
#
# Prints per round, for each: requests/s, p99 latency, CPU ms per probe, and
# answers without probe_success 1 (must be 0); then the medians and the
# ratio sonded/exporter. Then two checks of sonded alone:
#  - CONC concurrent scrapes (default 200) all answered with probe_success 1;
#  - memory per open HTTP request: resident size of sonded with HOLD /probe
#    requests held open against a silent peer, less its size before, over HOLD.
#
# Usage: bench/http_probe.sh [BUILD_DIR] [ROUNDS] [SECONDS] [CONNS]
#        (default build, 3 rounds, 5 s, wrk -c64)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-3}
seconds=${3:-5}
conns=${4:-64}
conc=${CONC:-200}
hold=${HOLD:-500}
addrs=100

for p in "$build/sonded" "$build/bench/probe_peers"; do
  [ -x "$p" ] || { echo "http_probe: $p missing; run scripts/build first" >&2; exit 2; }
done
for p in wrk prometheus-blackbox-exporter python3; do
  command -v "$p" >/dev/null || { echo "http_probe: $p missing (scripts/install)" >&2; exit 2; }
done

net=127.92.$(($$ % 250 + 1))
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/bench/probe_peers" "$net.1" "$addrs" >"$work/peers" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/peers" ] && break; sleep 0.05; done
port=$(awk '/^port/ {print $2}' "$work/peers")
[ -n "$port" ] || { echo "http_probe: peers did not start" >&2; exit 2; }
silent_port=$((port + 1))

cat >"$work/modules.yml" <<YML
modules:
  bench:
    prober: tcp
    timeout: 5s
    steps:
      - expect: "^220"
      - send: "PING\r\n"
        expect: "\\\\+PONG"
  silent:
    prober: tcp
    timeout: 60s
    steps:
      - expect: "^220"
YML
cat >"$work/blackbox.yml" <<YML
modules:
  bench:
    prober: tcp
    timeout: 5s
    tcp:
      preferred_ip_protocol: ip4
      query_response:
        - expect: "^220"
        - send: "PING"
        - expect: "\\\\+PONG"
YML

# shellcheck source=bench/wrk_ab.sh
. bench/wrk_ab.sh
start_probers

p99_goal="1"
compare_under_wrk "peer $net.1-$addrs:$port"

# CONC scrapes at once, each on its own connection.
python3 - "$sonded_at" "$net" "$port" "$conc" <<'PY'
import socket, sys, threading
host, p = sys.argv[1].split(":"); net, port, n = sys.argv[2], sys.argv[3], int(sys.argv[4])
ok = [0]; lock = threading.Lock(); socks = []
for i in range(n):
    s = socket.create_connection((host, int(p)), timeout=30); socks.append(s)
for i, s in enumerate(socks):
    s.sendall(f"GET /probe?module=bench&target={net}.{i % 100 + 1}:{port} HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n".encode())
def read(s):
    data = b""
    while True:
        c = s.recv(65536)
        if not c: break
        data += c
    if data.startswith(b"HTTP/1.1 200") and b"\nprobe_success 1\n" in data:
        with lock: ok[0] += 1
ts = [threading.Thread(target=read, args=(s,)) for s in socks]
[t.start() for t in ts]; [t.join() for t in ts]
print(f"{n} concurrent scrapes: {ok[0]} answered with probe_success 1")
PY

# Memory per open request: HOLD requests held against the silent peer.
python3 - "$sonded_at" "$net" "$silent_port" "$hold" "$sonded_pid" <<'PY'
import socket, sys, time
host, p = sys.argv[1].split(":"); net, port, n, pid = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"): return int(line.split()[1]) * 1024
def waiting():
    s = socket.create_connection((host, int(p)))
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n")
    data = b""
    while True:
        c = s.recv(65536)
        if not c: break
        data += c
    for line in data.decode().splitlines():
        if line.startswith("sonde_http_probes_waiting "): return int(line.split()[1])
before = rss()
socks = []
for i in range(n):
    s = socket.create_connection((host, int(p)))
    s.sendall(f"GET /probe?module=silent&target={net}.{i % 100 + 1}:{port} HTTP/1.1\r\nHost: b\r\n\r\n".encode())
    socks.append(s)
for _ in range(200):
    if waiting() == n: break
    time.sleep(0.05)
w = waiting(); after = rss()
print(f"memory per open /probe request: {(after - before) / n:.0f} bytes ({n} held, {w} waiting; "
      f"rss {before} -> {after}; goal <= 8192)")
PY
