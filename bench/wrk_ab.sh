# Sourced by the /probe benchmarks: sonded and the blackbox exporter, each
# under the same wrk load in turn, ROUNDS times; medians and their ratio.
# The caller sets work build net addrs port conns seconds rounds pids, writes
# $work/modules.yml and $work/blackbox.yml, calls start_probers, then
# compare_under_wrk with p99_goal set ("" when none).

# Starts sonded and the exporter on addresses .201 and .202 of net and waits
# until both answer, and until the command given (if any) succeeds too.
start_probers() {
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
    curl -s -o /dev/null "http://$sonded_at/metrics" && curl -s -o /dev/null "http://$blackbox_at/metrics" &&
      { [ $# -eq 0 ] || "$@"; } && break
    sleep 0.1
  done
}

# Rotates the target over the peer's addresses; counts answers that are not
# a successful probe.
write_rotate_script() {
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
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# One wrk run against URL base $1, process $2: "rate p99_ms cpu_ms_per_probe bad".
measure() {
  local before after out hz
  hz=$(getconf CLK_TCK)
  before=$(cpu_ticks "$2")
  out=$(wrk -t2 -c"$conns" -d"${seconds}s" -s "$work/rotate.lua" "http://$1" | grep '^RESULT')
  after=$(cpu_ticks "$2")
  read -r _ requests p99_us bad <<<"$out"
  awk -v r="$requests" -v s="$seconds" -v p="$p99_us" -v c=$((after - before)) -v hz="$hz" \
    -v b="$bad" 'BEGIN { printf "%.0f %.2f %.4f %d\n", r / s, p / 1000, c * 1000 / hz / (r ? r : 1), b }'
}

median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

# The rounds, sonded then the exporter in each; $1 says what the peer is.
compare_under_wrk() {
  write_rotate_script
  echo "wrk -t2 -c$conns -d${seconds}s, $rounds rounds, $1"
  for r in $(seq "$rounds"); do
    read -r s_rate s_p99 s_cpu s_bad < <(measure "$sonded_at" "$sonded_pid")
    read -r b_rate b_p99 b_cpu b_bad < <(measure "$blackbox_at" "$blackbox_pid")
    echo "round $r: sonded $s_rate/s p99 ${s_p99} ms cpu ${s_cpu} ms/probe bad $s_bad;" \
      "blackbox $b_rate/s p99 ${b_p99} ms cpu ${b_cpu} ms/probe bad $b_bad"
    echo "$s_rate $s_p99 $s_cpu $b_rate $b_p99 $b_cpu" >>"$work/rounds"
  done
  col() { awk -v c="$1" '{print $c}' "$work/rounds" | median; }
  local sr sp sc br bp bc
  sr=$(col 1) sp=$(col 2) sc=$(col 3) br=$(col 4) bp=$(col 5) bc=$(col 6)
  echo "median: sonded $sr/s p99 $sp ms cpu $sc ms/probe; blackbox $br/s p99 $bp ms cpu $bc ms/probe"
  awk -v a="$sr" -v b="$br" -v p="$sp" -v q="$bp" -v c="$sc" -v d="$bc" -v g="$p99_goal" 'BEGIN {
    printf "ratio sonded/blackbox: rate %.2fx (goal >= 3), p99 %.2f%s, cpu per probe %.2f\n",
      a / b, p / q, (g == "" ? "" : " (goal <= " g ")"), c / d }'
}
