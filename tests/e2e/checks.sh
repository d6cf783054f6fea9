# Named checks for the end-to-end scenarios, and what they print when one fails. Sourced after
# lab.sh and lab_init; the scenario sets WORK (its folder) and LAB_CLIENTS lists the clients.
#   check TEXT COMMAND...   one named check; later steps build on it, so a failure ends the run
#   checks_summary          the closing line; exits non-zero when a check failed
#   checks_finish           the EXIT trap: on failure the logs' tails, then lab_down (a server
#                           that had to be killed fails the run)
PASSED=0
FAILED=0
pass() { echo "PASS: $*"; PASSED=$((PASSED + 1)); }
fail() { echo "FAIL: $*"; FAILED=$((FAILED + 1)); }
check() {
  local text=$1
  shift
  if "$@"; then
    pass "$text"
  else
    fail "$text"
    echo "checks: $PASSED passed, $FAILED failed"
    exit 1
  fi
}
checks_summary() {
  echo "checks: $PASSED passed, $FAILED failed"
  ((FAILED == 0))
}
checks_finish() {
  local rc=$?
  if ((FAILED > 0 || rc != 0)); then
    echo "---- server log (tail) ----"
    tail -n 40 "$WORK/server.log" 2>/dev/null
    local c
    for c in "${LAB_CLIENTS[@]}"; do
      echo "---- $c console (tail) ----"
      tail -n 40 "$WORK/$c/console.log" 2>/dev/null
      echo "---- $c status ----"
      cat "$WORK/$c/status.json" 2>/dev/null
    done
  fi
  local down=0
  if ! lab_down; then
    fail "the development server stops on SIGTERM"
    echo "---- server log (tail) ----"
    tail -n 20 "$WORK/server.log" 2>/dev/null
    down=1
  fi
  [[ -n ${ORV_E2E_KEEP:-} ]] || rm -rf "$WORK"
  ((down == 0)) || exit 1
}

# Probes shared by the scenarios.
state_is() { [[ $(lab_status "$1" ".segments[$2].state") == "$3" ]]; }
address_of() { lab_status "$1" ".segments[0].address"; }
pings() { ip netns exec "$(lab_ns "$1")" ping -c 1 -W 1 "$2" >/dev/null 2>&1; }
tap_count() { ip -n "$(lab_ns "$1")" -o link show | grep -c ': orvtap'; }
logged() { grep -qF "$2" "$WORK/$1/console.log"; }
node_of() {  # the server's node id for a segment address
  lab_admin nodes 2>/dev/null |
    jq -r "[.. | objects | select(.address? == \"$1\" and .id? != null) | .id] | first // empty"
}

# join_and_connect CLIENT...: each client joins the segment "lab" with the code "lab-code" (a
# segment that approves by itself), starts, and is checked connected.
join_and_connect() {
  local c out
  for c in "$@"; do
    out=$(lab_orvmesh "$c" join -server "$(lab_server_url "$c")" -invite lab-code 2>&1)
    check "$c: join exits 0 ($out)" test $? -eq 0
    lab_start_client "$c"
  done
  for c in "$@"; do
    check "$c connects" lab_wait 30 "$c connected" state_is "$c" 0 connected
  done
}
