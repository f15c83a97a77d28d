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

sonded_at="$net.201:9115"
blackbox_at="$net.202:9115"
SONDE_BUS="unix:$work/s.sock" SONDE_HTTP="$sonded_at" SONDE_MODULES="$work/modules.yml" \
  "$build/sonded" >"$work/sonded.log" 2>&1 &
sonded_pid=$!
pids+=($sonded_pid)
prometheus-blackbox-exporter --config.file="$work/blackbox.yml" \
  --web.listen-address="$blackbox_at" >"$work/blackbox.log" 2>&1 &
blackbox_pid=$!
pids+=($blackbox_pid)
for _ in $(seq 100); do
  curl -s -o /dev/null "http://$sonded_at/metrics" && curl -s -o /dev/null "http://$blackbox_at/metrics" && break
  sleep 0.1
done

# Rotates the target over the peer's addresses; counts answers that are not
# a successful probe.
cat >"$work/rotate.lua" <<LUA
local threads = {}
function setup(thread) table.insert(threads, thread) end
local i = 0
bad = 0
local prefix = "$net."
function request()
  i = i % $addrs + 1
  return wrk.format("GET", "/probe?module=bench&target=" .. prefix .. i .. ":$port")
end
function response(status, headers, body)
  if status ~= 200 or not string.find(body, "probe_success 1", 1, true) then bad = bad + 1 end
end
function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("bad") end
  io.write(string.format("RESULT %d %.0f %d\n", summary.requests, latency:percentile(99), total))
end
LUA

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# One wrk run against URL base $1, process $2: "rate p99_ms cpu_ms_per_probe bad".
measure() {
  local before after out
  before=$(cpu_ticks "$2")
  out=$(wrk -t2 -c"$conns" -d"${seconds}s" -s "$work/rotate.lua" "http://$1" | grep '^RESULT')
  after=$(cpu_ticks "$2")
  read -r _ requests p99_us bad <<<"$out"
  awk -v r="$requests" -v s="$seconds" -v p="$p99_us" -v c=$((after - before)) -v hz="$hz" \
    -v b="$bad" 'BEGIN { printf "%.0f %.2f %.4f %d\n", r / s, p / 1000, c * 1000 / hz / r, b }'
}

median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

echo "wrk -t2 -c$conns -d${seconds}s, $rounds rounds, peer $net.1-$addrs:$port"
for r in $(seq "$rounds"); do
  read -r s_rate s_p99 s_cpu s_bad < <(measure "$sonded_at" "$sonded_pid")
  read -r b_rate b_p99 b_cpu b_bad < <(measure "$blackbox_at" "$blackbox_pid")
  echo "round $r: sonded $s_rate/s p99 ${s_p99} ms cpu ${s_cpu} ms/probe bad $s_bad;" \
    "blackbox $b_rate/s p99 ${b_p99} ms cpu ${b_cpu} ms/probe bad $b_bad"
  echo "$s_rate $s_p99 $s_cpu $b_rate $b_p99 $b_cpu" >>"$work/rounds"
done
col() { awk -v c="$1" '{print $c}' "$work/rounds" | median; }
sr=$(col 1) sp=$(col 2) sc=$(col 3) br=$(col 4) bp=$(col 5) bc=$(col 6)
echo "median: sonded $sr/s p99 $sp ms cpu $sc ms/probe; blackbox $br/s p99 $bp ms cpu $bc ms/probe"
awk -v a="$sr" -v b="$br" -v p="$sp" -v q="$bp" -v c="$sc" -v d="$bc" 'BEGIN {
  printf "ratio sonded/blackbox: rate %.2fx (goal >= 3), p99 %.2f (goal <= 1), cpu per probe %.2f\n",
    a / b, p / q, c / d }'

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
