#!/usr/bin/env bash
# /probe with a TLS module through sonded against the blackbox exporter's tcp
# prober with tls: true (Debian prometheus-blackbox-exporter), in the same
# run, on the same TLS server (nginx, an ECDSA P-256 certificate of a private
# authority made here with openssl) and the same exchange: a full handshake,
# the chain and the name verified against that authority, then HEAD / and
# its status line. wrk drives both with the same concurrency; targets rotate
# over 100 loopback addresses of nginx so connections do not run out of
# 4-tuples.
#
# Prints per round, for each: requests/s, p99 latency, CPU ms per probe of
# the prober, and answers without probe_success 1 (must be 0); then the
# medians and the ratio sonded/exporter.
#
# Usage: bench/http_tls_probe.sh [BUILD_DIR] [ROUNDS] [SECONDS] [CONNS]
#        (default build, 3 rounds, 5 s, wrk -c64)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-3}
seconds=${3:-5}
conns=${4:-64}
addrs=100

[ -x "$build/sonded" ] || { echo "http_tls_probe: $build/sonded missing; run scripts/build first" >&2; exit 2; }
for p in wrk prometheus-blackbox-exporter openssl nginx; do
  command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] ||
    { echo "http_tls_probe: $p missing (scripts/install)" >&2; exit 2; }
done

net=127.93.$(($$ % 250 + 1))
port=8443
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
openssl req -x509 "${key[@]}" -keyout "$work/ca.key" -out "$work/ca.pem" -days 30 \
  -subj "/CN=sonde bench CA" 2>/dev/null
openssl req "${key[@]}" -keyout "$work/leaf.key" -out "$work/leaf.csr" -subj "/CN=bench.test" 2>/dev/null
echo "subjectAltName=DNS:bench.test" >"$work/leaf.ext"
openssl x509 -req -in "$work/leaf.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 30 -extfile "$work/leaf.ext" -out "$work/leaf.pem" 2>/dev/null

{
  echo "daemon off; worker_processes 1; pid $work/nginx.pid; error_log $work/nginx.log;"
  echo "events { worker_connections 4096; }"
  echo "http { access_log off; client_body_temp_path $work/b; proxy_temp_path $work/p;"
  echo "  fastcgi_temp_path $work/f; uwsgi_temp_path $work/u; scgi_temp_path $work/s;"
  echo "  server {"
  for i in $(seq "$addrs"); do echo "    listen $net.$i:$port ssl;"; done
  echo "    ssl_certificate $work/leaf.pem; ssl_certificate_key $work/leaf.key;"
  echo "    location / { return 200 \"sonde\\n\"; }"
  echo "  }"
  echo "}"
} >"$work/nginx.conf"
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx.log" &
pids+=($!)

cat >"$work/modules.yml" <<YML
modules:
  bench:
    prober: tcp
    timeout: 5s
    tls: true
    server_name: bench.test
    ca_file: $work/ca.pem
    steps:
      - send: "HEAD / HTTP/1.0\r\n\n"
        expect: "^HTTP/1\\\\.1 200"
YML
# The exporter ends each send with "\n": the same bytes go out.
cat >"$work/blackbox.yml" <<YML
modules:
  bench:
    prober: tcp
    timeout: 5s
    tcp:
      preferred_ip_protocol: ip4
      tls: true
      tls_config:
        ca_file: $work/ca.pem
        server_name: bench.test
      query_response:
        - send: "HEAD / HTTP/1.0\r\n"
        - expect: "^HTTP/1\\\\.1 200"
YML

# shellcheck source=bench/wrk_ab.sh
. bench/wrk_ab.sh
start_probers curl -sk -o /dev/null "https://$net.1:$port/"
for at in "$sonded_at" "$blackbox_at"; do
  curl -s "http://$at/probe?module=bench&target=$net.1:$port" | grep -q '^probe_success 1' ||
    { echo "http_tls_probe: a probe through $at does not succeed" >&2; cat "$work"/*.log >&2; exit 2; }
done

p99_goal=""
compare_under_wrk "nginx TLS on $net.1-$addrs:$port"
