#!/usr/bin/env bash
# End to end, terminal forwarding: one client ("alpha") in a network namespace of its own, an
# SSH-like echo server on the client's 127.0.0.1:22, and the operator's endpoint of the development
# server. The operator reaches the echo through the forward; the forward keeps working across a
# relay reconnect; a forward to another port is refused by the client without a socket; with
# nothing on port 22 the server is told "refused: " and the connection error.
# Usage: forward.sh ORVMESH DEVSERVER ECHO (the programs). Needs root; exits 77 (skipped) without it.
set -uo pipefail

ORVMESH=${1:?usage: forward.sh ORVMESH DEVSERVER ECHO}
DEVSERVER=${2:?usage: forward.sh ORVMESH DEVSERVER ECHO}
ECHO=${3:?usage: forward.sh ORVMESH DEVSERVER ECHO}
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: needs root (network namespaces and TAP devices)"
  exit 77
fi
for tool in ip jq unshare; do
  command -v "$tool" >/dev/null || { echo "forward: $tool is missing (scripts/setup installs it)"; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/lab.sh"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/orvmesh-fwd.XXXXXX")
lab_init "$ORVMESH" "$DEVSERVER" "$WORK"

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
ECHO_PID=""
OPERATOR_PID=""

stop_pid() {
  [[ -n $1 ]] || return 0
  kill -TERM "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

finish() {
  local rc=$?
  exec 4>&- 2>/dev/null
  stop_pid "$OPERATOR_PID"
  stop_pid "$ECHO_PID"
  if ((FAILED > 0 || rc != 0)); then
    echo "---- echo ----"
    cat "$WORK/echo.log" 2>/dev/null
    echo "---- operator ----"
    cat "$WORK/operator.out" 2>/dev/null
  fi
  (exit "$rc")
  checks_finish
}
trap finish EXIT
trap 'exit 130' INT TERM

logged_like() { grep -qE "$2" "$WORK/$1/console.log"; }
count_logged() { grep -cF "$2" "$WORK/$1/console.log"; }
accepted() { grep -c '^accepted ' "$WORK/echo.log"; }
# The state of a forward the server opened (waiting, connected, ended, refused: …).
forward_state() {
  lab_admin forwards 2>/dev/null | jq -r ".forwards[] | select(.session == \"$1\") | .state"
}
forward_state_is() { [[ $(forward_state "$1") == "$2" ]]; }
operator_got() { grep -qF "$1" "$WORK/operator.out"; }

# Opens a forward to the node; prints "<session> <operator's port>".
open_forward() {
  lab_admin forward "$@" | jq -r '"\(.session) \(.listen | sub(".*:"; ""))"'
}

lab_up alpha
lab_server --segment id=lab,name=Lab,cidr=10.250.0.0/24,poll=1,invite=lab-code,approval=auto

out=$(lab_orvmesh alpha join -server "$(lab_server_url alpha)" -invite lab-code 2>&1)
check "alpha: join exits 0 ($out)" test $? -eq 0
lab_start_client alpha
check "alpha connects" lab_wait 30 "alpha connected" state_is alpha 0 connected

ip netns exec "$(lab_ns alpha)" "$ECHO" 127.0.0.1:22 >"$WORK/echo.log" 2>&1 &
ECHO_PID=$!
check "the echo server listens on alpha's 127.0.0.1:22" \
  lab_wait 10 "the echo server" grep -q '^listening 127.0.0.1:22$' "$WORK/echo.log"

# --- a forward to the SSH port, used by an operator across a relay reconnect ------------------------
read -r session port < <(open_forward node-1)
check "the server opens a forward ($session on port $port)" test -n "$session" -a -n "$port"
# The operator: everything the forward sends lands in operator.out; lines written to the fifo go
# to the forward. The connection lives in the server's namespace for as long as this runs.
mkfifo "$WORK/operator.in"
ip netns exec "$LAB_NS_SERVER" bash -c \
  'exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
   cat <&3 >"$2" &
   reader=$!
   cat "$3" >&3
   kill "$reader"
   exec 3>&-' \
  _ "$port" "$WORK/operator.out" "$WORK/operator.in" &
OPERATOR_PID=$!
exec 4>"$WORK/operator.in"
check "the operator gets the SSH server's banner" \
  lab_wait 20 "the banner" operator_got "SSH-2.0-lab-echo"
check "the forward is connected" forward_state_is "$session" connected
echo "hello through the forward" >&4
check "what the operator types comes back from the client's SSH port" \
  lab_wait 10 "the echo" operator_got "hello through the forward"
check "the client reached its SSH port once" test "$(accepted)" -eq 1

lab_admin bye node-1 maintenance >/dev/null 2>&1
check "the relay link ends" lab_wait 20 "the bye" logged alpha "the server closed the connection: maintenance"
check "alpha reconnects" lab_wait 30 "alpha connected again" state_is alpha 0 connected
echo "still here after the reconnect" >&4
check "the forward keeps working across the relay reconnect" \
  lab_wait 10 "the echo after the reconnect" operator_got "still here after the reconnect"
check "the forward is still connected" forward_state_is "$session" connected

exec 4>&-  # the operator leaves
wait "$OPERATOR_PID"
OPERATOR_PID=""
check "the forward ends when the operator leaves" \
  lab_wait 10 "the end of the forward" forward_state_is "$session" ended

# --- a forward to another port ----------------------------------------------------------------------
read -r other _ < <(open_forward node-1 3389)
check "the server opens a forward to port 3389 ($other)" test -n "$other"
check "the client refuses it with a warning" \
  lab_wait 10 "the warning" \
  logged_like alpha 'level=WARN msg="refusing a forward to an unexpected port" .*port=3389'
check "no socket is opened for it" forward_state_is "$other" waiting
check "the client did not reach its SSH port for it" test "$(accepted)" -eq 1

# --- nothing listens on port 22 -------------------------------------------------------------------
stop_pid "$ECHO_PID"
ECHO_PID=""
read -r refused _ < <(open_forward node-1)
check "the server opens a forward with no SSH server on the client ($refused)" test -n "$refused"
want="refused: dial tcp 127.0.0.1:22: connect: connection refused"
check "the server is told why: $want" lab_wait 10 "the refusal" forward_state_is "$refused" "$want"
check "the client warns that no SSH server answered" \
  logged alpha 'msg="no SSH server answered on this machine"'
check "alpha stays connected" state_is alpha 0 connected
# Neither the forward that ended normally nor the refusal counts as a failure.
check "no forward was logged as a failure" test "$(count_logged alpha 'terminal session ended')" -eq 0

checks_summary
