#!/usr/bin/env bash
# A change of the network under a running client, end to end on real TAP adapters: two clients
# ("alpha" and "beta") on one segment through the development server, each in a network namespace
# of its own. The route to the server is removed in alpha's namespace: the change wakes the link,
# whose keep-alive finds it dead within the pong wait (not at the next keep-alive period); the
# client then fails its attempts and backs off. The route is restored right after a failed
# attempt, when the next one would be seconds away: the change ends the back-off and the link is
# back within 3 s. Before that, the status report's traffic counters move with real frames and
# count frames dropped by cause.
# Usage: netchange.sh ORVMESH DEVSERVER (the two programs). Needs root; exits 77 (skipped) without it.
set -uo pipefail

ORVMESH=${1:?usage: netchange.sh ORVMESH DEVSERVER}
DEVSERVER=${2:?usage: netchange.sh ORVMESH DEVSERVER}
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: needs root (network namespaces and TAP devices)"
  exit 77
fi
for tool in ip jq ping unshare; do
  command -v "$tool" >/dev/null || { echo "netchange: $tool is missing (scripts/setup installs it)"; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/lab.sh"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/orvmesh-netchange.XXXXXX")
lab_init "$ORVMESH" "$DEVSERVER" "$WORK"
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
trap checks_finish EXIT
trap 'exit 130' INT TERM

connected_at() { lab_status "$1" '.segments[0].connectedAt'; }
reconnected() { state_is "$1" 0 connected && [[ $(connected_at "$1") != "$2" ]]; }
log_count() { grep -cF "$2" "$WORK/$1/console.log"; }
more_logged() { (($(log_count "$1" "$2") > $3)); }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
NS=$(lab_ns alpha)
ROUTE=(10.251.1.0/24 dev eth0 proto kernel scope link src 10.251.1.2)

lab_up alpha beta
lab_server --segment id=lab,name=Lab,cidr=10.250.0.0/24,poll=1,invite=lab-code,approval=auto
join_and_connect alpha beta
B=$(address_of beta)
check "alpha pings beta" lab_wait 20 "alpha→beta ping" pings alpha "$B"

# --- the traffic counters ---------------------------------------------------------------------
traffic() {  # 0 while the report cannot be read
  local v
  v=$(lab_orvmesh alpha status -json 2>/dev/null | jq -r ".segments[0].traffic.$1 // 0" 2>/dev/null)
  echo "${v:-0}"
}
ALPHA_NODE=$(node_of "$(address_of alpha)")
check "the server knows alpha's node ($ALPHA_NODE)" test -n "$ALPHA_NODE"
# The report is written again at the next keep-alive (every 15 s) or change.
moved() { (($(traffic framesIn) > 0 && $(traffic framesOut) > 0 && $(traffic bytesIn) > 0 &&
  $(traffic bytesOut) > 0)); }
check "frames moved both ways" lab_wait 20 "the counters" moved
in0=$(traffic framesIn)
check "alpha pings beta ten times" ip netns exec "$NS" ping -c 10 -i 0.2 -W 1 -q "$B"
# Each ping is one frame each way.
more_in() { (($(traffic framesIn) >= in0 + 10)); }
check "ten more frames came in" lab_wait 20 "the counters" more_in
long0=$(traffic dropped.tooLong)
short0=$(traffic dropped.tooShort)
check "the server sends a 2000-byte frame" lab_admin send "$ALPHA_NODE" binary-bytes 2000
check "the server sends a 6-byte frame" lab_admin send "$ALPHA_NODE" binary-bytes 6
counted() { (($(traffic "dropped.$1") == $2)); }
check "the long frame is counted as too long" \
  lab_wait 20 "tooLong" counted tooLong $((long0 + 1))
check "the short frame is counted as too short" \
  lab_wait 20 "tooShort" counted tooShort $((short0 + 1))
check "the status display shows the traffic" \
  bash -c "lab_out=\$(\"\$0\" \"\$@\"); grep -q '^traffic:  .* in, .* out, [0-9]* dropped' <<<\"\$lab_out\"" \
  ip netns exec "$NS" "$ORVMESH" -config "$WORK/alpha/config.json" status

# --- the route to the server goes away ---------------------------------------------------------
since=$(connected_at alpha)
ended=$(log_count alpha 'msg="connection ended"')
woken=$(log_count alpha "the network may have changed")
check "the route to the server is removed" ip -n "$NS" route del "${ROUTE[@]}"
removed=$(now_ms)
check "the change is noticed" \
  lab_wait 5 "the wake" more_logged alpha "the network may have changed" "$woken"
# The keep-alive pings every 15 s and waits 10 s for its pong: without the wake a dead link may go
# unnoticed for 25 s. Woken, the link pings at once (within the second the changes are folded
# over) and fails 10 s later; ending it takes a few seconds more (its closing handshake waits).
check "the dead link is found within the pong wait" \
  lab_wait 20 "the link to fail" more_logged alpha 'msg="connection ended"' "$ended"
took=$(($(now_ms) - removed))
check "found after ${took} ms (at most 16 s)" test "$took" -le 16000
# Two failed attempts more: the next wait is 5 s or more.
ended=$(log_count alpha 'msg="connection ended"')
check "alpha fails its attempts while the route is gone" \
  lab_wait 30 "two more failures" more_logged alpha 'msg="connection ended"' $((ended + 1))

# --- the route comes back -----------------------------------------------------------------------
ended=$(log_count alpha 'msg="connection ended"')
check "alpha fails one more attempt" \
  lab_wait 30 "one more failure" more_logged alpha 'msg="connection ended"' "$ended"
check "the route is restored" ip -n "$NS" route add "${ROUTE[@]}"
restored=$(now_ms)
check "alpha is back" lab_wait 10 "alpha back" reconnected alpha "$since"
took=$(($(now_ms) - restored))
check "back ${took} ms after the route (at most 3 s)" test "$took" -le 3000
check "alpha pings beta again" lab_wait 20 "alpha→beta ping" pings alpha "$B"
check "beta stayed connected" state_is beta 0 connected

checks_summary
