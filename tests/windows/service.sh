#!/usr/bin/env bash
# Checks orvmesh.exe as a Windows service under Wine's service control manager: the -service
# actions with their texts and exit codes, the registration they write, the client really running
# under the manager (its status report and service log appear, a join restarts it), stops that end
# the process, a client that fails ending the service with exit code 1, and a console start that
# is not taken for a service, and an install from a folder that others may change refused unless
# confirmed.
# Prints a PASS or FAIL line per check and closes with "checks: N passed, N failed".
#
# Environment:
#   ORV_WIN_BUILD  the Windows build folder (default build-win at the top of the tree)
#   WINEPREFIX     a prepared Wine prefix to use; without it a private one is made and removed
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
WIN=${ORV_WIN_BUILD:-$ROOT/build-win}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/orvmesh-svccheck.XXXXXX")
source "$ROOT/tests/windows/wine.sh"
wine_prefix

# The program in a folder whose name has a space, as under "Program Files".
CHECK_DIR=$(mktemp -d "$WINEPREFIX/drive_c/orv svc.XXXXXX")
CHECK_WIN='C:\'$(basename "$CHECK_DIR")
EXE_WIN=$CHECK_WIN'\orvmesh.exe'
CFG_WIN=$CHECK_WIN'\config.json'

cleanup() {
  # Never leave the service behind in a shared prefix: it would start with every later session.
  timeout 60 wine "$CHECK_DIR/orvmesh.exe" -service uninstall >/dev/null 2>&1
  # The session was kept up (below): end it, in a shared prefix too.
  wineserver -k 2>/dev/null
  wine_cleanup
  rm -rf "$WORK" "$CHECK_DIR"
}
trap cleanup EXIT

cp "$WIN/src/cmd/orvmesh/orvmesh.exe" "$CHECK_DIR/" || fail_setup "orvmesh.exe is not built in $WIN"
# A membership whose server refuses at once: the client runs, retries and reports.
printf '{"memberships":[{"server":"http://127.0.0.1:9","invite":"ABC"}]}\n' >"$CHECK_DIR/config.json"

# The manager lives in the Wine session; keep the session up between the commands.
wineserver -p

# run_exe <args...>: runs orvmesh.exe; fills $OUT, $ERR (carriage returns removed) and $CODE.
run_exe() {
  wine_run "$CHECK_DIR/orvmesh.exe" "$@"
  # Now and then Wine's service manager fails a start with ERROR_INTERNAL_ERROR, a code Windows
  # does not give for it (seen once in many runs, right after a stop; the service never ran).
  # That is Wine's fault, not the program's: say so and ask once more.
  if [[ $CODE -ne 0 ]] && grep -q '^error: .*: Internal error\.$' "$ERR"; then
    echo "note: Wine's service manager answered \"$(tail -n 1 "$ERR")\" to \"$*\"; once more"
    wine_run "$CHECK_DIR/orvmesh.exe" "$@"
  fi
}

# What a failed check shows besides its name.
on_failure() {
  echo "  exit code: $CODE"
  echo "  stdout:"; sed 's/^/    | /' "$OUT" | head -n 20
  echo "  stderr:"; sed 's/^/    | /' "$ERR" | head -n 20
  echo "  service log:"; tail -n 20 "$CHECK_DIR/orvmesh.log" 2>/dev/null | sed 's/^/    | /'
}

answers() { [[ $CODE -eq $1 ]] && diff -u <(printf '%s' "$2") "$OUT" >&2 && diff -u <(printf '%s' "$3") "$ERR" >&2; }
# Whether a process of our program runs (the manager's, not the one checking).
service_process() { pgrep -f "orv svc.*orvmesh.exe -config" >/dev/null; }
registry() { wine reg query 'HKLM\System\CurrentControlSet\Services\ORVMeshway' /v "$1" 2>/dev/null | tr -d '\r'; }
exit_code_is() { wine sc query ORVMeshway 2>/dev/null | tr -d '\r' | grep -Eq "WIN32_EXIT_CODE +: $1 "; }
no_process() { ! service_process; }
not_installed() { run_exe -service status; answers 0 "service ORVMeshway is not installed"$'\n' ""; }

# --- without a service ----------------------------------------------------------------------------

check "status without a service: not installed, exit code 0" not_installed
run_exe -service start
check "start without a service fails" answers 1 "" "error: the service ORVMeshway is not installed"$'\n'
run_exe -service reinstall
check "an unknown action is refused with the word quoted" answers 1 "" \
  'error: unknown service command "reinstall": use install, uninstall, start, stop, restart or status'$'\n'

# --- a console start is not a service -------------------------------------------------------------

mkdir -p "$CHECK_DIR/console"
cp "$CHECK_DIR/config.json" "$CHECK_DIR/console/"
timeout -s INT 6 wine "$CHECK_DIR/orvmesh.exe" -config "$CHECK_WIN\\console\\config.json" \
  >"$OUT.raw" 2>"$ERR.raw" </dev/null
CODE=$?
tr -d '\r' <"$OUT.raw" >"$OUT"
tr -d '\r' <"$ERR.raw" >"$ERR"
console_run() { grep -q 'msg="ORV-Meshway client starting"' "$OUT" && [[ ! -e $CHECK_DIR/console/orvmesh.log ]]; }
check "a console start logs to the console and opens no service log" console_run

# --- install --------------------------------------------------------------------------------------

# A program in a folder that everyone may change is not registered to run as SYSTEM, unless the
# administrator confirms it (Wine maps a folder's Unix mode bits to its access list).
OPEN_DIR=$(mktemp -d "$WINEPREFIX/drive_c/orv-open.XXXXXX")
chmod 0777 "$OPEN_DIR"
cp "$CHECK_DIR/orvmesh.exe" "$OPEN_DIR/"
OPEN_WIN='C:\'$(basename "$OPEN_DIR")
run_open() {
  timeout 120 wine "$OPEN_DIR/orvmesh.exe" "$@" >"$OUT.raw" 2>"$ERR.raw" </dev/null
  CODE=$?
  tr -d '\r' <"$OUT.raw" >"$OUT"
  tr -d '\r' <"$ERR.raw" >"$ERR"
}
run_open -service install
check "an install from a folder everyone may change is refused, naming it" answers 1 "" \
  "error: refusing to install the service: the program's folder $OPEN_WIN may be changed by users other than the administrators (Everyone may change it), and the service would run what they put there as SYSTEM; install it from Program Files (the setup package does), or confirm with -allow-writable-install"$'\n'
check "... and nothing is installed" not_installed
run_open -service install -allow-writable-install
check "with -allow-writable-install it is installed, with a warning naming the place" answers 0 \
  "service ORVMeshway installed"$'\n' \
  "warning: installing the service although the program's folder $OPEN_WIN may be changed by others (Everyone may change it), as confirmed"$'\n'
run_open -service uninstall
rm -rf "$OPEN_DIR"

run_exe -config "$CFG_WIN" -service Install
check "Install in capitals installs" answers 0 "service ORVMeshway installed"$'\n' ""
image_path() { registry ImagePath | grep -qF "\"$EXE_WIN\" -config \"$CFG_WIN\""; }
check "the command line: the quoted program, -config and the settings path" image_path
registration() {
  registry Start | grep -q 'REG_DWORD *0x2$' && registry DependOnService | grep -q 'Tcpip\\0Dhcp' &&
    registry ObjectName | grep -q 'LocalSystem' && registry DisplayName | grep -q 'ORV-Meshway$'
}
check "automatic start, Tcpip then Dhcp, LocalSystem, the display name" registration
run_exe -service install
check "a second install is refused" answers 1 "" "error: the service ORVMeshway is already installed"$'\n'
run_exe -service status
check "status of the installed service: stopped" answers 0 "service ORVMeshway is stopped"$'\n' ""

# --- start: the client runs under the manager -----------------------------------------------------

# A service log past 10 MiB is set aside when the service starts.
head -c $((10 * 1024 * 1024 + 1)) /dev/zero | tr '\0' 'x' >"$CHECK_DIR/orvmesh.log"
run_exe -service start
check "start" answers 0 "service ORVMeshway started"$'\n' ""
report() { [[ -s $CHECK_DIR/status.json ]]; }
check "the running client writes its status report" wait_until 30 report
logged() { grep -q 'msg="ORV-Meshway client starting"' "$CHECK_DIR/orvmesh.log" 2>/dev/null; }
check "the client logs to orvmesh.log beside the settings" wait_until 10 logged
rotated() {
  [[ $(stat -c %s "$CHECK_DIR/orvmesh.log.1") -eq $((10 * 1024 * 1024 + 1)) ]] &&
    [[ $(stat -c %s "$CHECK_DIR/orvmesh.log") -lt 100000 ]]
}
check "the oversized log became orvmesh.log.1 and a new one began" rotated
run_exe -service status
check "status: running" answers 0 "service ORVMeshway is running"$'\n' ""

# A join restarts the service it recognises as this copy's (the quoted path with a space).
run_exe -config "$CFG_WIN" join -server http://127.0.0.2:9 -invite SECOND
restarted() { [[ $CODE -eq 0 ]] && grep -qx "the service was restarted with the new settings" "$OUT"; }
check "join restarts the running service of this copy" restarted
starts() { [[ $(grep -c 'msg="ORV-Meshway client starting"' "$CHECK_DIR/orvmesh.log") -ge $1 ]]; }
check "the restarted client started again with the new settings" wait_until 20 starts 2

run_exe -service restart
check "restart: stopped, then started" answers 0 $'service ORVMeshway stopped\nservice ORVMeshway started\n' ""
check "the restarted client runs" wait_until 20 starts 3

# --- stop and uninstall ---------------------------------------------------------------------------

t=$SECONDS
run_exe -service stop
check "stop" answers 0 "service ORVMeshway stopped"$'\n' ""
stopped_in_time() { ((SECONDS - t < 20)) && no_process; }
check "the stop ends the client's process within 20 s" wait_until 5 stopped_in_time
check "the stopped service's exit code is 0" exit_code_is 0
run_exe -service stop
stop_twice() { [[ $CODE -eq 1 ]] && grep -q '^error: stopping the service: ' "$ERR"; }
check "stopping a stopped service fails" stop_twice
run_exe -service restart
restart_stopped() {
  [[ $CODE -eq 0 ]] && [[ $(cat "$OUT") == "service ORVMeshway started" ]] &&
    grep -q '^note: stopping the service: ' "$ERR"
}
check "restart of a stopped service notes the stop and starts" restart_stopped
check "the started client runs" wait_until 20 service_process

run_exe -service uninstall
check "uninstall of a running service" answers 0 "service ORVMeshway removed"$'\n' ""
check "the uninstalled service's process has ended" wait_until 20 no_process
check "status after uninstall: not installed" not_installed

# --- a client that ends with an error ends the service with exit code 1 ---------------------------

mkdir -p "$CHECK_DIR/broken"
printf '{broken' >"$CHECK_DIR/broken/config.json"
run_exe -config "$CHECK_WIN\\broken\\config.json" -service remove
check "remove without a service fails" answers 1 "" "error: the service ORVMeshway is not installed"$'\n'
run_exe -config "$CHECK_WIN\\broken\\config.json" -service install
run_exe -service start
stopped_by_itself() { wine "$CHECK_DIR/orvmesh.exe" -service status 2>/dev/null | tr -d '\r' | grep -qx "service ORVMeshway is stopped"; }
check "a client that cannot read its settings stops the service" wait_until 30 stopped_by_itself
check "... with the Win32 exit code 1" exit_code_is 1
error_logged() { grep -q '^error: reading the settings: ' "$CHECK_DIR/broken/orvmesh.log"; }
check "... and the error in its service log" error_logged
run_exe -service remove
check "remove" answers 0 "service ORVMeshway removed"$'\n' ""

checks_summary
