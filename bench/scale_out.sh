#!/usr/bin/env bash
# Scale-out benchmark: 1, 2 and 4 `sonded` in one NATS queue group, each in a
# CPU cgroup capped at 20% of one processor, under a NetBIOS sweep big enough
# to saturate them (`sonde --bus nats://... netbios 127.1.0.0/16 ...`). Prints
# lookups per second for each count, its ratio to one instance, and each
# instance's share of the lookups (counted by the responder per resolver
# socket). A last run of one instance without a cap gives the uncapped rate
# the capped figures are sized against.
#
# Every process also gets its own CPU group, so each round prints where the
# time went over the sweep (in % of one processor): each instance's CPU, time
# queued (runnable, waiting for a processor or held back by its cap), idle
# (waiting for work), and the share of its periods in which the cap held it;
# the CPU and queued time of the client, nats-server and the responder; the
# machine's idle time; and the CPU each of them spent per lookup. An
# instance throttled in nearly every period is at its cap; one mostly idle
# waits for the client, the bus or the responder, and their queued time
# says whether those in turn wait for a processor.
#
# The caps make the instances, not this machine's processors, the limit, so
# adding instances can show in the figures. Needs root (cgroups, and a private
# network namespace where the responder binds 0.0.0.0:137).
# Usage: bench/scale_out.sh [BUILD_DIR]   (default build/)
#   SCALE_NETS=N /16s swept per round (default 4: 262,144 lookups)
#   SCALE_ROUNDS=N rounds per count (default 3; medians are reported)
#   SCALE_CAP_PERCENT=P cap per instance (default 20)
#   SCALE_CONCURRENCY=N lookups the client keeps in flight (default 2048)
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

# cgroup v2 (cpu.max, cpu.stat) where the machine has it, else v1
# (cpu.cfs_quota_us and cpu.stat under cpu, cpuacct.usage under cpuacct).
cap=${SCALE_CAP_PERCENT:-20}
# 2048 in flight keep one capped instance saturated (throttled in nearly every
# period) without loss; from about 8192, the answers that reach one instance
# while its cap holds it back overflow its socket and lookups time out.
concurrency=${SCALE_CONCURRENCY:-2048}
if [ -f /sys/fs/cgroup/cgroup.controllers ] && grep -qw cpu /sys/fs/cgroup/cgroup.controllers; then
  cgv=2
  cgroot=/sys/fs/cgroup
  acctroot=$cgroot
  echo +cpu >"$cgroot/cgroup.subtree_control" 2>/dev/null || true
  set_cap() { echo "$((cap * 1000)) 100000" >"$1/cpu.max"; }
  set_weight() { echo 1000 >"$1/cpu.weight"; }
  uncap() { echo "max 100000" >"$1/cpu.max"; }
  # usage ns; periods, throttled periods
  cpu_ns() { awk '$1 == "usage_usec" {print $2 * 1000}' "$1/cpu.stat"; }
  throttle() { awk '$1 == "nr_periods" {p = $2} $1 == "nr_throttled" {t = $2} END {print p, t}' "$1/cpu.stat"; }
elif [ -f /sys/fs/cgroup/cpu/cpu.cfs_quota_us ]; then
  cgv=1
  cgroot=/sys/fs/cgroup/cpu
  acctroot=/sys/fs/cgroup/cpuacct
  [ -f "$cgroot/cpuacct.usage" ] && acctroot=$cgroot  # cpu,cpuacct mounted together
  [ -f "$acctroot/cpuacct.usage" ] || { echo "scale_out: no cpuacct controller" >&2; exit 2; }
  set_cap() { echo 100000 >"$1/cpu.cfs_period_us"; echo "$((cap * 1000))" >"$1/cpu.cfs_quota_us"; }
  uncap() { echo -1 >"$1/cpu.cfs_quota_us"; }
  set_weight() { echo 10240 >"$1/cpu.shares"; }
  cpu_ns() { cat "${1/#$cgroot/$acctroot}/cpuacct.usage"; }
  throttle() { awk '$1 == "nr_periods" {p = $2} $1 == "nr_throttled" {t = $2} END {print p, t}' "$1/cpu.stat"; }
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
  [ -n "${SCALE_KEEP:-}" ] && echo "kept $scratch" >&2 || rm -rf "$scratch"
}
trap cleanup EXIT

# Makes a group NAME for CPU control and accounting (both hierarchies on v1). Its
# weight is ten times a plain process's, so that other work on a shared
# machine (builds) does not starve the bench: the figures then show the caps
# and this bench's own processes, not the neighbours.
# Sets $group to its directory (not a command substitution: a subshell's
# list of groups to remove would be lost).
make_group() {
  group="$cgroot/sonde-scale-$$-$1"
  [ -d "$group" ] && return
  mkdir "$group"
  groups+=("$group")
  set_weight "$group"
  if [ "$acctroot" != "$cgroot" ]; then
    mkdir "$acctroot/sonde-scale-$$-$1"
    groups+=("$acctroot/sonde-scale-$$-$1")
  fi
}
# Runs a command inside group G: it enters before it execs, so no start-up
# work escapes the group. It replaces the calling shell: run it in the
# background or in a subshell.
run_in() {
  local g=$1
  shift
  exec sh -c 'for d in "$1" "$2"; do echo $$ >"$d/cgroup.procs"; done; shift 2; exec "$@"' \
    sh "$g" "${g/#$cgroot/$acctroot}" "$@"
}

mkfifo "$scratch/tick"
exec {tick}<>"$scratch/tick"
make_group nats
nats_group=$group
make_group client
client_group=$group
make_group responder
responder_group=$group

port=4222  # the namespace is private: nothing else listens here
bus="nats://127.0.0.1:$port"
run_in "$nats_group" nats-server -a 127.0.0.1 -p $port >"$scratch/nats.log" 2>&1 &
pids+=($!)
nats_pid=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done

# The UDP port of the one UDP socket a sonded holds (its resolver's).
resolver_port() {
  local inode line
  for inode in $(ls -l "/proc/$1/fd" 2>/dev/null | grep -oE 'socket:\[[0-9]+\]' | grep -oE '[0-9]+'); do
    line=$(awk -v i="$inode" '$10 == i {print $2}' /proc/net/udp)
    [ -n "$line" ] && { echo $((16#${line##*:})); return; }
  done
}
# "PORT DROPS" for each UDP socket of this namespace that dropped datagrams
# (its receive buffer was full), since it was opened.
udp_drops() { awk 'NR > 1 && $13 > 0 {sub(/.*:/, "", $2); print $2, $13}' /proc/net/udp; }
# Idle time of the whole machine, in clock ticks summed over processors.
idle_ticks() { awk '$1 == "cpu" {print $5 + $6}' /proc/stat; }
# Nanoseconds the main thread of process PID (its loop) spent runnable but
# not running:
# waiting for a processor, or held back by their group's cap.
# With "all", summed over all its threads (nats-server runs on many).
queued_ns() {
  local tasks="$1"
  [ "${2:-}" = all ] && tasks='*'
  cat /proc/"$1"/task/$tasks/schedstat 2>/dev/null | awk '{s += $2} END {printf "%.0f", s}'
}
ticks=$(getconf CLK_TCK)
cpus=$(nproc)

# Prints one line of accounting figures (see the rounds' loop), and the
# instances' own figures when given.
show_accounting() {
  local f
  read -r -a f <<<"$1"
  if [ -n "${2:-}" ]; then
    printf '    instance%s\n' "$2"
  else
    printf '    each instance: cpu %s%% queued %s%% idle %s%% throttled %s%%\n' "${f[@]:0:4}"
  fi
  printf '    cpu/queued: client %s%%/%s%%, nats-server %s%%/%s%% (all threads), responder %s%%/%s%%; machine idle %s%%\n' \
    "${f[@]:4:7}"
  printf '    CPU per lookup: instances %s us, client %s us, nats-server %s us, responder %s us\n' "${f[@]:11:4}"
}
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
pct() { awk -v d="$1" -v w="$2" 'BEGIN {printf "%.0f", 100 * d / w}'; }
# The sweep: SCALE_NETS /16s (127.1.0.0/16, 127.2.0.0/16, ...), long enough
# that the instances run saturated for seconds, not a fraction of one.
nets=${SCALE_NETS:-4}
targets=()
for n in $(seq "$nets"); do targets+=("127.$n.0.0/16"); done
hosts=$((nets * 65536))
rounds=${SCALE_ROUNDS:-3}
declare -A rate accounting worst_share
# Runs: COUNT instances capped; "1u" is one instance without a cap.
# Runs: COUNT instances capped; "1u" is one instance without a cap. Each round
# takes every run in turn, so that a change in the machine's other load
# between rounds weighs on all counts alike, not on one.
runs=(1 2 4 1u)
for run in "${runs[@]}"; do : >"$scratch/rates-$run"; : >"$scratch/acct-$run"; : >"$scratch/worst-$run"; done
for round in $(seq "$rounds"); do
  for run in "${runs[@]}"; do
    count=${run%u}
    instance_pids=()
    instance_groups=()
    for i in $(seq "$count"); do
      make_group "$run-$i"
      if [ "$run" = 1u ]; then uncap "$group"; else set_cap "$group"; fi
      instance_groups+=("$group")
      run_in "$group" env SONDE_BUS="$bus" SONDE_NAME="scale$i" "$build/sonded" \
        >"$scratch/sonded$i.log" 2>&1 &
      pids+=($!)
      instance_pids+=($!)
    done
    for i in $(seq "$count"); do
      for _ in $(seq 100); do grep -q "serving sonde.cmd" "$scratch/sonded$i.log" && break; sleep 0.05; done
    done
    declare -A instance_of=()
    for i in $(seq "$count"); do instance_of[$(resolver_port "${instance_pids[$((i - 1))]}")]=$i; done
    run_in "$responder_group" "$build/bench/netbios_responder" --by-source --seconds 300 \
      2>"$scratch/responder.log" &
    responder=$!
    sleep 0.3
    before=()
    for i in $(seq "$count"); do
      before+=("$(cpu_ns "${instance_groups[$((i - 1))]}") $(throttle "${instance_groups[$((i - 1))]}") $(queued_ns "${instance_pids[$((i - 1))]}")")
    done
    others_before=("$(cpu_ns "$client_group")" "$(cpu_ns "$nats_group")" "$(cpu_ns "$responder_group")")
    idle_before=$(idle_ticks)
    t0=$(date +%s%N)
    nats_q0=$(queued_ns "$nats_pid" all)
    responder_q0=$(queued_ns "$responder")
    run_in "$client_group" "$build/sonde" --bus "$bus" --no-progress --timeout 10s \
      --concurrency "$concurrency" netbios "${targets[@]}" >"$scratch/sonde.out" 2>"$scratch/sonde.err" &
    client_pid=$!
    # The client's queueing, sampled (with shell builtins only) until it exits.
    client_q=0
    while read -r _ q _ 2>/dev/null <"/proc/$client_pid/task/$client_pid/schedstat"; do
      client_q=$q
      read -r -t 0.1 -u "$tick" _ || true  # a pause without a process of its own
    done
    wait "$client_pid" || true
    t1=$(date +%s%N)
    nats_q=$(pct $(($(queued_ns "$nats_pid" all) - nats_q0)) $((t1 - t0)))
    responder_q=$(pct $(($(queued_ns "$responder") - responder_q0)) $((t1 - t0)))
    client_q=$(pct "$client_q" $((t1 - t0)))
    idle_after=$(idle_ticks)
    # Sockets that lost datagrams: the responder's is new each round, each
    # instance's each run.
    dropped=""
    while read -r hexport drops; do
      port=$((16#$hexport))
      who="instance ${instance_of[$port]:-port $port}"
      [ "$port" = 137 ] && who=responder
      dropped+=" $who $drops;"
    done < <(udp_drops)
    wall=$((t1 - t0))
    # Each instance, in % of the sweep's time: running, runnable but queued
    # (for a processor or by its cap), and the rest, idle (no work to do);
    # and the share of its scheduling periods in which the cap held it back.
    instances=""
    sums=(0 0 0 0)
    instances_ns=0
    for i in $(seq "$count"); do
      g=${instance_groups[$((i - 1))]}
      read -r c0 p0 n0 q0 <<<"${before[$((i - 1))]}"
      read -r p1 n1 <<<"$(throttle "$g")"
      ns=$(($(cpu_ns "$g") - c0))
      instances_ns=$((instances_ns + ns))
      c=$(pct "$ns" "$wall")
      q=$(pct $(($(queued_ns "${instance_pids[$((i - 1))]}") - q0)) "$wall")
      idle=$((100 - c - q < 0 ? 0 : 100 - c - q))
      thr=$(awk -v p=$((p1 - p0)) -v n=$((n1 - n0)) 'BEGIN {printf "%.0f", p ? 100 * n / p : 0}')
      instances+=" $i: cpu $c% queued $q% idle $idle% throttled $thr%;"
      sums=($((sums[0] + c)) $((sums[1] + q)) $((sums[2] + idle)) $((sums[3] + thr)))
    done
    client_ns=$(($(cpu_ns "$client_group") - others_before[0]))
    nats_ns=$(($(cpu_ns "$nats_group") - others_before[1]))
    responder_ns=$(($(cpu_ns "$responder_group") - others_before[2]))
    idle=$(awk -v d=$((idle_after - idle_before)) -v t="$ticks" -v w="$wall" -v n="$cpus" \
      'BEGIN {printf "%.0f", 100 * d / t / (w / 1e9) / n}')
    kill "$responder"; wait "$responder" 2>/dev/null || true
    answered=$(grep -oE '[0-9]+ answered' "$scratch/sonde.err" | grep -oE '[0-9]+' || echo 0)
    # The rate over the sweep as the client timed it, from its first request
    # to its last reply: the client's start-up and exit (a few tenths of a
    # second on a busy machine, when the instances have nothing to do) would
    # otherwise weigh on the faster runs most.
    r=$(sed -n 's/.* in \([0-9.]*\) s .*/\1/p' "$scratch/sonde.err" | tail -1 |
      awk -v n="$answered" '$1 > 0 {printf "%.0f", n / $1} END {if (!NR) print 0}')
    echo "$r" >>"$scratch/rates-$run"
    us() { awk -v ns="$1" -v n="$answered" 'BEGIN {printf "%.1f", n ? ns / n / 1000 : 0}'; }
    # One line of figures per round; the summary takes each column's median.
    #   1-4 instance cpu queued idle throttled; 5-10 client, nats-server,
    #   responder: cpu queued; 11 machine idle; 12-15 CPU us per lookup of
    #   the instances together, client, nats-server, responder.
    echo "$((sums[0] / count)) $((sums[1] / count)) $((sums[2] / count)) $((sums[3] / count))" \
      "$(pct "$client_ns" "$wall") $client_q $(pct "$nats_ns" "$wall") $nats_q" \
      "$(pct "$responder_ns" "$wall") $responder_q $idle" \
      "$(us "$instances_ns") $(us "$client_ns") $(us "$nats_ns") $(us "$responder_ns")" >>"$scratch/acct-$run"
    shares=""
    worst=0
    while read -r _ source queries; do
      i=${instance_of[$source]:-?}
      share=$(awk -v q="$queries" -v n=$hosts 'BEGIN {printf "%.1f", 100 * q / n}')
      shares+=" instance $i $share%"
      worst=$(awk -v s="$share" -v e="$(awk -v c="$count" 'BEGIN {print 100 / c}')" -v w="$worst" \
        'BEGIN {d = s - e; if (d < 0) d = -d; printf "%.1f", (d > w ? d : w)}')
    done < <(grep '^source ' "$scratch/responder.log")
    echo "$worst" >>"$scratch/worst-$run"
    label="$count instance(s)"
    [ "$run" = 1u ] && label="1 instance, no cap"
    printf '%s, round %d: %d of %d answered, %s lookups/s; shares:%s\n' \
      "$label" "$round" "$answered" $hosts "$r" "$shares"
    show_accounting "$(tail -1 "$scratch/acct-$run")" "$instances"
    # The client's own summary: what did not come back, and the latencies.
    grep -E 'targets:' "$scratch/sonde.err" | sed 's/^/    sonde: /' | tail -1
    [ -z "$dropped" ] || echo "    UDP datagrams dropped, receive buffer full:$dropped"
    for p in "${instance_pids[@]}"; do kill "$p"; wait "$p" 2>/dev/null || true; done
  done
done
for run in "${runs[@]}"; do
  rate[$run]=$(median <"$scratch/rates-$run")
  accounting[$run]=$(for col in $(seq 15); do cut -d' ' -f$col "$scratch/acct-$run" | median; done | xargs)
  worst_share[$run]=$(sort -g "$scratch/worst-$run" | tail -1)
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
printf 'capped at %d%% of one CPU each (%s, cgroup v%d), client concurrency %d, medians of %d rounds:\n' \
  "$cap" "$cgroot" "$cgv" "$concurrency" "$rounds"
for run in 1 2 4 1u; do
  if [ "$run" = 1u ]; then
    printf '  1 instance, no cap: %s lookups/s, %sx one capped\n' "${rate[$run]}" "$(ratio "${rate[$run]}" "${rate[1]}")"
  else
    printf '  %d instance(s): %s lookups/s, %sx one (target: 2 -> 1.8x, 4 -> 3.2x), largest share off even %s points\n' \
      "$run" "${rate[$run]}" "$(ratio "${rate[$run]}" "${rate[1]}")" "${worst_share[$run]}"
  fi
  show_accounting "${accounting[$run]}"
done
read -r -a capped <<<"${accounting[1]}"
read -r -a uncapped <<<"${accounting[1u]}"
printf 'sizing: one instance at a %d%% cap: %s lookups/s, %s us of its CPU per lookup (%s lookups per CPU-second);\n' \
  "$cap" "${rate[1]}" "${capped[11]}" "$(awk -v u="${capped[11]}" 'BEGIN {printf "%.0f", 1e6 / u}')"
printf '  x%s for a whole CPU: %s lookups/s; without a cap: %s lookups/s, %s us per lookup (%s per CPU-second)\n' \
  "$(awk -v c="$cap" 'BEGIN {print 100 / c}')" "$(awk -v r="${rate[1]}" -v c="$cap" 'BEGIN {printf "%.0f", r * 100 / c}')" \
  "${rate[1u]}" "${uncapped[11]}" "$(awk -v u="${uncapped[11]}" 'BEGIN {printf "%.0f", 1e6 / u}')"
