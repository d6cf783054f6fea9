#!/usr/bin/env bash
# Checks the notification-area program orvmesh-tray.exe under Wine, driven from outside by
# tray_probe.exe through the Win32 API: -silent and -show with the stored preference, one instance
# only, the hidden main window, the About box, the error box of an elevated command that cannot
# start, the notification switch, the settings file left alone, the debug log and its marker,
# closing the icon, and the manifest and program icon the build links in; then the networks
# window (its controls, rows, switch and leave commands) and the join window (an empty server
# refused, good values passed on unchanged), both used through the keyboard (Tab, Enter, Esc, and
# Space on a row), with the probe standing in for orvmesh.exe; and the box of a networks-window
# command whose elevated start fails. The tray runs against a status report in a temporary
# ProgramData folder. Prints a PASS or FAIL line per check and closes with
# "checks: N passed, N failed".
#
# Environment:
#   ORV_WIN_BUILD  the Windows build folder (default build-win at the top of the tree)
#   WINEPREFIX     a prepared Wine prefix to use; without it a private one is made and removed
#   DISPLAY        an X display for the tray's windows; without it a private Xvfb is started
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
WIN=${ORV_WIN_BUILD:-$ROOT/build-win}
TRAY_DIR=$WIN/src/cmd/orvmesh-tray
WORK=$(mktemp -d "${TMPDIR:-/tmp}/orvmesh-traycheck.XXXXXX")
source "$ROOT/tests/windows/wine.sh"

cleanup() {
  wine_cleanup
  [[ -n ${CHECK_DIR:-} ]] && rm -rf "$CHECK_DIR"
  rm -rf "$WORK"
}
trap cleanup EXIT

for f in orvmesh-tray.exe tray_probe.exe; do
  [[ -f $TRAY_DIR/$f ]] || fail_setup "$f is not built in $TRAY_DIR"
done
wine_display 50 || fail_setup "no free X display for Xvfb"
wine_prefix

# The tray is copied to a folder of its own on the C: drive, without orvmesh.exe beside it.
CHECK_DIR=$(mktemp -d "$WINEPREFIX/drive_c/orvtray.XXXXXX")
CHECK_WIN='C:\'$(basename "$CHECK_DIR")
cp "$TRAY_DIR/orvmesh-tray.exe" "$TRAY_DIR/tray_probe.exe" "$CHECK_DIR/" ||
  fail_setup "copying the programs into the Wine prefix"
mkdir -p "$CHECK_DIR/programdata"

# Output goes to a file, not a pipe: a tray left running would hold a pipe open.
timeout 240 wine "$CHECK_WIN\\tray_probe.exe" "$CHECK_WIN\\orvmesh-tray.exe" \
  "$CHECK_WIN\\programdata" </dev/null >"$WORK/probe.raw" 2>&1
rc=$?
# A probe that ran out of time leaves its trays behind: end every program of the prefix.
((rc == 124)) && wineserver -k 2>/dev/null
tr -d '\r' <"$WORK/probe.raw" >"$WORK/probe.log"
cat "$WORK/probe.log"
if ! grep -qE '^checks: [0-9]+ passed, [0-9]+ failed$' "$WORK/probe.log"; then
  echo "FAIL: tray_probe.exe ended (code $rc) without its summary"
  passed=$(grep -c '^PASS: ' "$WORK/probe.log")
  failed=$(grep -c '^FAIL: ' "$WORK/probe.log")
  echo "checks: $passed passed, $((failed + 1)) failed"
  exit 1
fi
exit "$rc"
