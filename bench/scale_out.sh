#!/usr/bin/env bash
# Scale-out benchmark: 1, 2 and 4 `sonded` in one NATS queue group, each in a
# CPU cgroup capped at 20% of one processor, under a NetBIOS sweep big enough
# to saturate them (`sonde --bus nats://... netbios 127.1.0.0/16`). Prints
# lookups per second for each count, its ratio to one instance, and each
# instance's share of the lookups (counted by the responder per resolver
# socket).
#
# The caps make the instances, not this machine's two processors, the limit,
# so adding instances can show in the figures. Needs root (cgroups, and a
# private network namespace where the responder binds 0.0.0.0:137).
# Usage: bench/scale_out.sh [BUILD_DIR]   (default build/)
#   SCALE_ROUNDS=N rounds per count (default 3; medians are reported)
#   SCALE_CAP_PERCENT=P cap per instance (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "scale_out: needs root (CPU cgroups and a private network namespace)" >&2
  exit 2
fi
if [ "${1:-}" != "--inside-namespace" ]; then
  exec unshare --net "$0" --inside-namespace "$@"
fi
shift
build=$(realpath "${1:-build}")
for program in sonde sonded bench/netbios_responder; do
  [ -x "$build/$program" ] || { echo "scale_out: $build/$program missing; run scripts/build" >&2; exit 2; }
done
command -v nats-server >/dev/null || { echo "scale_out: nats-server not installed (scripts/install)" >&2; exit 2; }
ip link set lo up

# cgroup v2 (cpu.max) where the machine has it, else v1 (cpu.cfs_quota_us).
cap=${SCALE_CAP_PERCENT:-20}
if [ -f /sys/fs/cgroup/cgroup.controllers ] && grep -qw cpu /sys/fs/cgroup/cgroup.controllers; then
  cgroot=/sys/fs/cgroup
  echo +cpu >"$cgroot/cgroup.subtree_control" 2>/dev/null || true
  set_cap() { echo "$((cap * 1000)) 100000" >"$1/cpu.max"; }
elif [ -f /sys/fs/cgroup/cpu/cpu.cfs_quota_us ]; then
  cgroot=/sys/fs/cgroup/cpu
  set_cap() { echo 100000 >"$1/cpu.cfs_period_us"; echo "$((cap * 1000))" >"$1/cpu.cfs_quota_us"; }
else
  echo "scale_out: no CPU cgroup controller found under /sys/fs/cgroup" >&2
  exit 2
fi

scratch=$(mktemp -d)
pids=()
groups=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for g in "${groups[@]}"; do rmdir "$g" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

port=4222  # the namespace is private: nothing else listens here
bus="nats://127.0.0.1:$port"
nats-server -a 127.0.0.1 -p $port >"$scratch/nats.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done

# The UDP port of the one UDP socket a sonded holds (its resolver's).
resolver_port() {
  local inode line
  for inode in $(ls -l "/proc/$1/fd" 2>/dev/null | grep -oE 'socket:\[[0-9]+\]' | grep -oE '[0-9]+'); do
    line=$(awk -v i="$inode" '$10 == i {print $2}' /proc/net/udp)
    [ -n "$line" ] && { echo $((16#${line##*:})); return; }
  done
}

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
hosts=65536
rounds=${SCALE_ROUNDS:-3}
declare -A rate
for count in 1 2 4; do
  instance_pids=()
  for i in $(seq "$count"); do
    group="$cgroot/sonde-scale-$$-$i"
    mkdir -p "$group"
    groups+=("$group")
    set_cap "$group"
    # Enters its cgroup before it execs, so no start-up work escapes the cap.
    sh -c "echo \$\$ >'$group/cgroup.procs'; exec env SONDE_BUS='$bus' SONDE_NAME=scale$i '$build/sonded'" \
      >"$scratch/sonded$i.log" 2>&1 &
    pids+=($!)
    instance_pids+=($!)
  done
  for i in $(seq "$count"); do
    for _ in $(seq 100); do grep -q "serving sonde.cmd" "$scratch/sonded$i.log" && break; sleep 0.05; done
  done
  declare -A instance_of=()
  for i in $(seq "$count"); do instance_of[$(resolver_port "${instance_pids[$((i - 1))]}")]=$i; done

  : >"$scratch/rates"
  for round in $(seq "$rounds"); do
    "$build/bench/netbios_responder" --by-source --seconds 300 2>"$scratch/responder.log" &
    responder=$!
    sleep 0.3
    t0=$(date +%s.%N)
    "$build/sonde" --bus "$bus" --no-progress --timeout 10s netbios 127.1.0.0/16 \
      >/dev/null 2>"$scratch/sonde.err" || true
    t1=$(date +%s.%N)
    kill "$responder"; wait "$responder" 2>/dev/null || true
    answered=$(grep -oE '[0-9]+ answered' "$scratch/sonde.err" | grep -oE '[0-9]+' || echo 0)
    r=$(awk -v n="$answered" -v a="$t0" -v b="$t1" 'BEGIN {printf "%.0f", n / (b - a)}')
    echo "$r" >>"$scratch/rates"
    shares=""
    while read -r _ source queries; do
      i=${instance_of[$source]:-?}
      shares+=" instance $i $(awk -v q="$queries" -v n=$hosts 'BEGIN {printf "%.1f%%", 100 * q / n}')"
    done < <(grep '^source ' "$scratch/responder.log")
    printf '%d instance(s), round %d: %d of %d answered, %s lookups/s; shares:%s\n' \
      "$count" "$round" "$answered" $hosts "$r" "$shares"
  done
  rate[$count]=$(median <"$scratch/rates")
  for p in "${instance_pids[@]}"; do kill "$p"; wait "$p" 2>/dev/null || true; done
done

printf 'capped at %d%% of one CPU each (%s), medians of %d rounds:\n' "$cap" "$cgroot" "$rounds"
for count in 1 2 4; do
  printf '  %d instance(s): %s lookups/s, %.2fx one (target: 2 -> 1.8x, 4 -> 3.2x)\n' "$count" \
    "${rate[$count]}" "$(awk -v a="${rate[$count]}" -v b="${rate[1]}" 'BEGIN {print a / b}')"
done
