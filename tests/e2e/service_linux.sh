#!/usr/bin/env bash
# The client started as systemd starts a service, without needing systemd: a process whose parent
# is process 1 (a new PID namespace's first process stands in for systemd) and that has
# INVOCATION_ID. It must write to orvmesh.log beside the settings (0644, a log past 10 MiB set
# aside first), end with exit code 1 and "error: …" in that log when the client fails, stop with
# exit code 0 on SIGTERM; the same program started from a shell keeps its output on the terminal.
# Usage: service_linux.sh <orvmesh>. Needs root (a PID namespace); exit code 77 skips.
set -uo pipefail

ORVMESH=$1
if [[ $(id -u) -ne 0 ]] || ! command -v unshare >/dev/null; then
  echo "needs root and unshare"
  exit 77
fi
WORK=$(mktemp -d "${TMPDIR:-/tmp}/orvmesh-svc.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
PASSED=0
FAILED=0
check() {
  local text=$1
  shift
  if "$@"; then
    echo "PASS: $text"
    PASSED=$((PASSED + 1))
  else
    echo "FAIL: $text"
    FAILED=$((FAILED + 1))
    for f in "$WORK"/*/orvmesh.log "$WORK"/*.out; do
      [[ -f $f ]] && { echo "---- $f"; tail -c 2000 "$f"; echo; }
    done
  fi
}

# as_service <folder> [seconds]: runs the client on <folder>/config.json as systemd would; with a
# time, it is sent SIGTERM after that long. Sets CODE.
as_service() {
  local dir=$1 after=${2:-}
  unshare -fp --mount-proc bash -c '
    INVOCATION_ID=e2e "$1" -config "$2/config.json" &
    pid=$!
    if [[ -n $3 ]]; then sleep "$3"; kill -TERM $pid; fi
    wait $pid' _ "$ORVMESH" "$dir" "$after" >"$dir.out" 2>&1
  CODE=$?
}

# A client that cannot read its settings.
mkdir -p "$WORK/broken"
printf '{broken' >"$WORK/broken/config.json"
as_service "$WORK/broken"
check "a failing client ends with exit code 1" test "$CODE" -eq 1
check "... its error in orvmesh.log" grep -q '^error: reading the settings: ' "$WORK/broken/orvmesh.log"
check "... and nothing on the terminal" test ! -s "$WORK/broken.out"
check "the log is created 0644" test "$(stat -c %a "$WORK/broken/orvmesh.log")" = 644

# A running client, stopped by systemd's SIGTERM; its old oversized log is set aside.
mkdir -p "$WORK/run"
printf '{"memberships":[{"server":"http://127.0.0.1:9","invite":"ABC"}]}\n' >"$WORK/run/config.json"
head -c $((10 * 1024 * 1024 + 1)) /dev/zero >"$WORK/run/orvmesh.log"
as_service "$WORK/run" 2
check "a stopped service ends with exit code 0" test "$CODE" -eq 0
check "... having logged to orvmesh.log" grep -q 'msg="ORV-Meshway client starting"' "$WORK/run/orvmesh.log"
check "the log past 10 MiB became orvmesh.log.1" \
  test "$(stat -c %s "$WORK/run/orvmesh.log.1" 2>/dev/null)" = $((10 * 1024 * 1024 + 1))

# Started from a shell, even with the variable set: the terminal keeps the output.
mkdir -p "$WORK/console"
printf '{broken' >"$WORK/console/config.json"
INVOCATION_ID=e2e "$ORVMESH" -config "$WORK/console/config.json" >"$WORK/console.out" 2>&1
CODE=$?
check "a shell start is not a service: the error on the terminal" \
  grep -q '^error: reading the settings: ' "$WORK/console.out"
check "... and no service log" test ! -e "$WORK/console/orvmesh.log"

echo "checks: $PASSED passed, $FAILED failed"
((FAILED == 0))
