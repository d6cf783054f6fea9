#!/usr/bin/env bash
# End to end on real TAP adapters: the development server and two clients ("alpha" and "beta"),
# each in a network namespace of its own. Both join with an invitation, wait for approval, connect
# and ping each other across the segment; they recover by themselves from a server restart and from
# a "bye"; a second membership of alpha whose subnet overlaps the first fails with the clash message
# and opens no adapter.
# Usage: e2e.sh ORVMESH DEVSERVER (the two programs). Needs root; exits 77 (skipped) without it.
set -uo pipefail

ORVMESH=${1:?usage: e2e.sh ORVMESH DEVSERVER}
DEVSERVER=${2:?usage: e2e.sh ORVMESH DEVSERVER}
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: needs root (network namespaces and TAP devices)"
  exit 77
fi
for tool in ip jq ping unshare; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (scripts/setup installs it)"; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/lab.sh"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/orvmesh-e2e.XXXXXX")
lab_init "$ORVMESH" "$DEVSERVER" "$WORK"

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
trap checks_finish EXIT
trap 'exit 130' INT TERM

peer_online() {
  [[ $(lab_status "$1" "[.segments[0].peers[]? | select(.address == \"$2\") | .online] | first") == true ]]
}
approve() { lab_admin approve "$1" >/dev/null; }
SERVER_ARGS=(
  --segment id=lab,name=Lab,cidr=10.250.0.0/24,poll=1,invite=lab-code,approval=admin
  --segment id=clash,name=Clash,cidr=10.250.0.128/25,poll=1,invite=clash-code,approval=admin
)

lab_up alpha beta
lab_server "${SERVER_ARGS[@]}"

# --- joining and approval ------------------------------------------------------------------------
for c in alpha beta; do
  out=$(lab_orvmesh "$c" join -server "$(lab_server_url "$c")" -invite lab-code 2>&1)
  check "$c: join exits 0 ($out)" test $? -eq 0
  lab_start_client "$c"
done
for c in alpha beta; do
  check "$c waits for approval" lab_wait 30 "$c pending" state_is "$c" 0 "waiting for approval"
done
check "the administrator approves node-1" approve node-1
check "the administrator approves node-2" approve node-2
for c in alpha beta; do
  check "$c connects" lab_wait 30 "$c connected" state_is "$c" 0 connected
done
A=$(address_of alpha)
B=$(address_of beta)
check "the two addresses are distinct segment addresses ($A, $B)" \
  bash -c "[[ '$A' == 10.250.0.* && '$B' == 10.250.0.* && '$A' != '$B' ]]"
check "alpha has one adapter" test "$(tap_count alpha)" -eq 1
check "alpha pings beta across the segment" lab_wait 20 "alpha→beta ping" pings alpha "$B"
check "beta pings alpha across the segment" lab_wait 20 "beta→alpha ping" pings beta "$A"
check "alpha lists beta as an online peer" lab_wait 20 "beta online at alpha" peer_online alpha "$B"
check "beta lists alpha as an online peer" lab_wait 20 "alpha online at beta" peer_online beta "$A"

# --- the server restarts -------------------------------------------------------------------------
check "the server stops on SIGTERM" lab_stop_server
for c in alpha beta; do
  check "$c shows an error once the server is gone" \
    lab_wait 30 "$c error" state_is "$c" 0 error
done
check "the server's farewell ends the link" logged alpha "the server closed the connection: "
lab_server "${SERVER_ARGS[@]}"
for c in alpha beta; do
  # 2, 5 and 10 seconds of back-off at most before the server is back, then one more attempt.
  check "$c reconnects by itself" lab_wait 45 "$c connected again" state_is "$c" 0 connected
done
check "the addresses stay the same" \
  bash -c "[[ '$(address_of alpha)' == '$A' && '$(address_of beta)' == '$B' ]]"
check "alpha pings beta after the restart" lab_wait 20 "alpha→beta ping" pings alpha "$B"
check "alpha still has one adapter" test "$(tap_count alpha)" -eq 1

# --- a "bye" ------------------------------------------------------------------------------------
beta_node=$(node_of "$B")
check "the server knows beta's node ($beta_node)" test -n "$beta_node"
lab_admin bye "$beta_node" maintenance >/dev/null 2>&1
check "a bye ends beta's link with the server's reason" \
  lab_wait 20 "the bye" logged beta "the server closed the connection: maintenance"
check "beta reconnects after the bye" lab_wait 30 "beta connected again" state_is beta 0 connected
check "beta pings alpha after the bye" lab_wait 20 "beta→alpha ping" pings beta "$A"

# --- a second membership whose subnet overlaps ----------------------------------------------------
lab_stop_client alpha
out=$(lab_orvmesh alpha join -server "$(lab_server_url alpha)" -invite clash-code 2>&1)
check "alpha: second join exits 0 ($out)" test $? -eq 0
lab_start_client alpha
check "the first membership connects again" lab_wait 30 "alpha connected" state_is alpha 0 connected
# Approved only now, so that the overlapping membership is the second to connect.
check "alpha's second membership waits for approval" \
  lab_wait 30 "alpha's second membership" state_is alpha 1 "waiting for approval"
check "the administrator approves node-3" approve node-3
want="this segment uses the subnet 10.250.0.128/25, which is already in use by \"Lab\" (10.250.0.0/24) on this machine — the two networks must have different subnets"
detail_is() { [[ $(lab_status "$1" ".segments[$2].detail") == "$3" ]]; }
check "the overlapping membership fails with the clash message" \
  lab_wait 30 "the clash" detail_is alpha 1 "$want"
check "the first membership stays connected" state_is alpha 0 connected
check "no adapter was opened for the overlapping membership" test "$(tap_count alpha)" -eq 1

checks_summary
