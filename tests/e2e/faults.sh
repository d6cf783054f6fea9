#!/usr/bin/env bash
# A misbehaving or unreachable server, end to end on real TAP adapters: two clients ("alpha" and
# "beta") on one segment through the development server, each in a network namespace of its own.
#   - text that is no control message, an unknown control type and a frame over 1518 bytes leave
#     the link as it is;
#   - a message over 1 MiB ends the link ("reading from the relay: …") and the client reconnects;
#   - a server that stops answering pings (stopped with SIGSTOP), and a half-open connection (the
#     server's traffic dropped with nftables in its namespace), are detected by the keep-alive
#     ("the server stopped answering: …") and the client reconnects once the server is back;
#   - after ten reconnects the client has as many threads and open files as before, and one adapter.
# Usage: faults.sh ORVMESH DEVSERVER (the two programs). Needs root; exits 77 (skipped) without it.
set -uo pipefail

ORVMESH=${1:?usage: faults.sh ORVMESH DEVSERVER}
DEVSERVER=${2:?usage: faults.sh ORVMESH DEVSERVER}
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: needs root (network namespaces, TAP devices and nftables)"
  exit 77
fi
for tool in ip jq ping unshare nft; do
  command -v "$tool" >/dev/null || { echo "faults: $tool is missing (scripts/setup installs it)"; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/lab.sh"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/orvmesh-faults.XXXXXX")
lab_init "$ORVMESH" "$DEVSERVER" "$WORK"
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
finish() {
  # A stopped server would not stop on SIGTERM.
  [[ -n $LAB_SERVER_PID ]] && kill -CONT "$LAB_SERVER_PID" 2>/dev/null
  checks_finish
}
trap finish EXIT
trap 'exit 130' INT TERM

connected_at() { lab_status "$1" '.segments[0].connectedAt'; }
# Connected again, on a link newer than the one that connected at $2.
reconnected() { state_is "$1" 0 connected && [[ $(connected_at "$1") != "$2" ]]; }
threads_of() { ls "/proc/${LAB_PID[$1]}/task" | wc -l; }
files_of() { ls "/proc/${LAB_PID[$1]}/fd" | wc -l; }
admin_send() { lab_admin send "$ALPHA_NODE" "$@" >/dev/null; }
log_count() { grep -cF "$2" "$WORK/$1/console.log"; }

lab_up alpha beta
lab_server --segment id=lab,name=Lab,cidr=10.250.0.0/24,poll=1,invite=lab-code,approval=auto
join_and_connect alpha beta
A=$(address_of alpha)
B=$(address_of beta)
check "alpha pings beta" lab_wait 20 "alpha→beta ping" pings alpha "$B"
ALPHA_NODE=$(node_of "$A")
check "the server knows alpha's node ($ALPHA_NODE)" test -n "$ALPHA_NODE"
THREADS0=$(threads_of alpha)
FILES0=$(files_of alpha)

# --- messages that change nothing ----------------------------------------------------------------
since=$(connected_at alpha)
check "the server sends text that is not JSON" admin_send text "this is not JSON"
check "the server sends an unknown control type" admin_send text '{"t":"nonsense","reason":"x"}'
check "the server sends a 2000-byte frame" admin_send binary-bytes 2000
sleep 2
check "the link is the same one afterwards" \
  bash -c "[[ '$(lab_status alpha '.segments[0].state')' == connected && '$(connected_at alpha)' == '$since' ]]"
check "alpha still pings beta" lab_wait 10 "alpha→beta ping" pings alpha "$B"

# --- a message over 1 MiB -------------------------------------------------------------------------
check "the server sends a text message of 1 MiB + 1 byte" admin_send text-bytes 1048577
check "the oversized message ends the link" \
  lab_wait 20 "the read error" logged alpha "reading from the relay: websocket: read limit exceeded"
check "alpha reconnects after the oversized message" lab_wait 30 "alpha back" reconnected alpha "$since"
check "alpha pings beta again" lab_wait 20 "alpha→beta ping" pings alpha "$B"

# --- a server that stops answering --------------------------------------------------------------
stopped_before=$(log_count alpha "the server stopped answering: ")
kill -STOP "$LAB_SERVER_PID"
# The keep-alive pings every 15 s and waits 10 s for the pong.
check "a server that does not answer pings is detected" \
  lab_wait 45 "the keep-alive" bash -c "(( \$(grep -cF 'the server stopped answering: ' '$WORK/alpha/console.log') > $stopped_before ))"
check "alpha shows the error" lab_wait 10 "alpha error" state_is alpha 0 error
since=$(connected_at alpha)
kill -CONT "$LAB_SERVER_PID"
check "alpha reconnects once the server answers again" lab_wait 60 "alpha back" reconnected alpha "$since"
check "beta is connected too" lab_wait 60 "beta connected" state_is beta 0 connected
check "alpha pings beta after the stall" lab_wait 20 "alpha→beta ping" pings alpha "$B"

# --- a half-open connection -----------------------------------------------------------------------
stopped_before=$(log_count alpha "the server stopped answering: ")
ip netns exec "$LAB_NS_SERVER" nft -f - <<NFT
table inet orvfaults {
  chain in { type filter hook input priority 0; tcp dport $LAB_PORT drop; }
  chain out { type filter hook output priority 0; tcp sport $LAB_PORT drop; }
}
NFT
dropping() { ip netns exec "$LAB_NS_SERVER" nft list table inet orvfaults >/dev/null 2>&1; }
check "the server's traffic is dropped" dropping
check "the half-open connection is detected" \
  lab_wait 45 "the keep-alive" bash -c "(( \$(grep -cF 'the server stopped answering: ' '$WORK/alpha/console.log') > $stopped_before ))"
since=$(connected_at alpha)
ip netns exec "$LAB_NS_SERVER" nft delete table inet orvfaults
check "alpha reconnects once the traffic flows again" lab_wait 90 "alpha back" reconnected alpha "$since"
check "alpha pings beta after the half-open connection" lab_wait 30 "alpha→beta ping" pings alpha "$B"

# --- ten reconnects -------------------------------------------------------------------------------
for i in $(seq 10); do
  since=$(connected_at alpha)
  lab_admin bye "$ALPHA_NODE" "round $i" >/dev/null 2>&1
  check "reconnect $i" lab_wait 30 "reconnect $i" reconnected alpha "$since"
done
check "alpha pings beta after ten reconnects" lab_wait 20 "alpha→beta ping" pings alpha "$B"
same_counts() { [[ $(threads_of alpha) -eq $THREADS0 && $(files_of alpha) -eq $FILES0 ]]; }
lab_wait 10 "the counts" same_counts
check "as many threads ($(threads_of alpha), before $THREADS0) and open files ($(files_of alpha), before $FILES0) as before" \
  same_counts
check "alpha has one adapter" test "$(tap_count alpha)" -eq 1
check "the client never crashed (the same process throughout)" kill -0 "${LAB_PID[alpha]}"

checks_summary
