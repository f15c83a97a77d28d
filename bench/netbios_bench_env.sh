# Sourced by the NetBIOS sweep benches (netbios_sweep.sh, netbios_ab.sh) from
# the repository root: the private network namespace they run in, where the
# responder may bind 0.0.0.0:137 and answer for every 127.x.y.z without
# touching the host; processor pinning; the responder; medians.
# shellcheck shell=bash disable=SC2034,SC2154  # variables shared with the scripts that source it

# Re-runs the calling script inside a new network namespace (with a user
# namespace when not root) and, once inside, brings loopback up. The script
# then drops the --inside-namespace marker with `shift`.
enter_private_network() {
  if [ "${1:-}" != "--inside-namespace" ]; then
    local userns=()
    [ "$(id -u)" -eq 0 ] || userns=(--user --map-root-user)
    exec unshare "${userns[@]}" --net "$0" --inside-namespace "$@"
  fi
  ip link set lo up
}

# With two or more processors the responder gets the last one and the
# requesters the first, so neither side preempts the other on one processor;
# on a shared machine this also steadies the figures.
pin_responder=()
pin_requester=()
if [ "$(nproc)" -ge 2 ]; then
  pin_responder=(taskset -c $(($(nproc) - 1)))
  pin_requester=(taskset -c 0)
fi

# start_responder BUILD_DIR SECONDS: bench/netbios_responder, its pid in
# $responder, its log in $scratch/responder.log.
responder=
start_responder() {
  "${pin_responder[@]}" "$1/bench/netbios_responder" --seconds "$2" 2>"$scratch/responder.log" &
  responder=$!
  sleep 0.3
}
stop_responder() {
  kill "$responder"
  wait "$responder" 2>/dev/null || true
  responder=
}

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
