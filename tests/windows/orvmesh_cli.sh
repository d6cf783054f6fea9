#!/usr/bin/env bash
# Checks the Windows client program orvmesh.exe as a user meets it, under Wine: the version line,
# the usage text, unknown commands and malformed options, with their streams and exit codes; then
# the settings file and the membership commands against a temporary ProgramData (an older file's
# plain token sealed by DPAPI on the next save and opened again by the next run).
# Prints a PASS or FAIL line per check and closes with "checks: N passed, N failed".
#
# Environment:
#   ORV_WIN_BUILD  the Windows build folder (default build-win at the top of the tree)
#   WINEPREFIX     a prepared Wine prefix to use; without it a private one is made and removed
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
WIN=${ORV_WIN_BUILD:-$ROOT/build-win}
VERSION=1.0.77
WORK=$(mktemp -d "${TMPDIR:-/tmp}/orvmesh-wincheck.XXXXXX")
source "$ROOT/tests/windows/wine.sh"

cleanup() {
  wine_cleanup
  rm -rf "$WORK"
}
trap cleanup EXIT
wine_prefix

# The program is copied to a folder on the C: drive, as it would be installed.
CHECK_DIR=$(mktemp -d "$WINEPREFIX/drive_c/orvcheck.XXXXXX")
CHECK_WIN='C:\'$(basename "$CHECK_DIR")
cp "$WIN/src/cmd/orvmesh/orvmesh.exe" "$CHECK_DIR/" || fail_setup "orvmesh.exe is not built in $WIN"
EXE=$CHECK_DIR/orvmesh.exe

# run_exe <args...>: runs orvmesh.exe; fills $OUT, $ERR (carriage returns removed) and $CODE.
run_exe() { wine_run "$EXE" "$@"; }

# run_with_programdata <windows folder> <args...>: the same with %ProgramData% set for the program.
# Wine takes ProgramData from its registry, not from the Unix environment, so cmd sets it.
run_with_programdata() {
  local pd=$1
  shift
  wine_run cmd /c "set ProgramData=$pd&& $CHECK_WIN\\orvmesh.exe $*"
}

# What a failed check shows besides its name.
on_failure() {
  echo "  exit code: $CODE"
  echo "  stdout:"; sed 's/^/    | /' "$OUT" | head -n 40
  echo "  stderr:"; sed 's/^/    | /' "$ERR" | head -n 40
}

code_is() { [[ $CODE -eq $1 ]]; }
empty() { [[ ! -s $1 ]]; }
same_text() { diff -u <(printf '%s\n' "$2") "$1" >&2; }
first_line_matches() { [[ $(head -n1 "$1") =~ $2 ]]; }

VERSION_RE="^orvmesh ${VERSION//./\\.} \\(built [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC\\)\$"

# The usage text for a default settings path.
usage_text() {
  local version_text=$1 path=$2
  cat <<EOF
ORV-Meshway client $version_text

Usage:
  orvmesh join -server <url> -invite <code>   join a network; run it again to join another
  orvmesh segments                            list the networks this machine is in
  orvmesh network <network> [on|off]          switch one network off, or back on
  orvmesh                                     run the client in this console
  orvmesh status                              show what the running client is doing
  orvmesh leave [<network>]                   leave one network, or all of them
  orvmesh cleanup                             tidy up but stay a member
  orvmesh install-adapter [-add]              install a virtual network adapter
  orvmesh -service install|uninstall|start|stop|status
  orvmesh update-install -signature <sig> <file>
  orvmesh diag [-o <file>]                    gather what support needs into one file

A machine may belong to several networks at once, each on its own server, each
with its own virtual card, address and netmask. <network> is the number from
"orvmesh segments", or the segment's name, or the server's address.

Settings file: $path

Options:
  -add
    	add one more virtual adapter, for install-adapter
  -allow-writable-install
    	with -service install: install even from a folder that users other than the administrators may change
  -config string
    	path to the settings file
  -invite string
    	invitation code, for the join command
  -json
    	for status and segments: print one JSON document (the keys are in docs/status.md)
  -log string
    	log level: debug, info, warn or error
  -o string
    	for diag: the file to write the diagnostics to
  -server string
    	address of the cloud server, for the join command
  -service string
    	manage the Windows service: install, uninstall, start, stop, restart or status
  -signature string
    	the update package's signature, for update-install (which the tray starts): the package is copied into the settings folder, checked there and started
  -version
    	print the version and exit
EOF
}

# --- the program stands alone --------------------------------------------------------------------

# Every DLL the program imports must be one that Windows itself ships (the C++ runtime, libgcc and
# winpthread are linked in), so it is looked up among the prefix's system DLLs.
x86_64-w64-mingw32-objdump -p "$EXE" | sed -nE 's/^[[:space:]]*DLL Name: (.*)$/\1/p' >"$OUT"
: >"$ERR"
CODE=0
while read -r dll; do
  [[ -n $(find "$WINEPREFIX/drive_c/windows/system32" -maxdepth 1 -iname "$dll" -print -quit) ]] ||
    echo "not a system DLL: $dll" >>"$ERR"
done <"$OUT"
check "orvmesh.exe imports only system DLLs" eval '[[ -s $OUT ]] && empty "$ERR"'

# OpenSSL's built-in folders (configuration, default certificates, CT log list, engines,
# providers) must name a place only administrators can write. A POSIX path from the build machine
# ("/var/cache/…") would name a folder on the current drive that any user may create.
strings -a "$EXE" >"$WORK/strings"
grep -E 'orvmesh-deps|/(ssl|certs|cert\.pem|ct_log_list\.cnf|openssl\.cnf|engines-3|ossl-modules)"?$' "$WORK/strings" |
  grep -vE '^((OPENSSLDIR|ENGINESDIR|MODULESDIR): ")?C:/Program Files/ORV-Meshway/ssl(/[a-z0-9_.-]+)?"?$' >"$ERR"
: >"$OUT"
CODE=0
check "OpenSSL's built-in folders are under C:/Program Files/ORV-Meshway/ssl" \
  eval 'empty "$ERR" && grep -q "^C:/Program Files/ORV-Meshway/ssl" "$WORK/strings"'

# --- the version line ----------------------------------------------------------------------------

for args in "-version" "--version" "-version status" "status -version" "-version=true frob"; do
  # shellcheck disable=SC2086
  run_exe $args
  check "'$args' prints only the version line on stdout and exits 0" \
    eval 'code_is 0 && empty "$ERR" && [[ $(wc -l <"$OUT") -eq 1 ]] &&
          first_line_matches "$OUT" "$VERSION_RE"'
done
VERSION_LINE=$(head -n1 "$OUT")
VERSION_TEXT=${VERSION_LINE#orvmesh }

# --- usage ---------------------------------------------------------------------------------------

PD_DIR=$(mktemp -d "$WINEPREFIX/drive_c/orvdata.XXXXXX")
PD_WIN='C:\'$(basename "$PD_DIR")
for args in "-h" "-help" "--help" "-config C:\\elsewhere\\x.json -h"; do
  run_with_programdata "$PD_WIN" "$args"
  check "'$args' exits 0 with the usage on stderr, naming the default settings file" \
    eval 'code_is 0 && empty "$OUT" &&
          same_text "$ERR" "$(usage_text "$VERSION_TEXT" "$PD_WIN\\ORV-Meshway\\config.json")"'
done
check "asking for the usage creates nothing in the settings folder" \
  eval '[[ -z $(ls -A "$PD_DIR") ]]'

# --- unknown commands ----------------------------------------------------------------------------

# word as typed | how the error quotes it
UNKNOWN=(
  'frob|"frob"'
  'STATUS|"STATUS"'
  'Join|"Join"'
  'a"b\c|"a\"b\\c"'
  'сеть|"сеть"'
)
for row in "${UNKNOWN[@]}"; do
  word=${row%%|*}
  quoted=${row#*|}
  run_exe "$word"
  check "unknown command $word: one error line on stderr, exit 1" \
    eval 'code_is 1 && empty "$OUT" && same_text "$ERR" "error: unknown command $quoted"'
done

# --- malformed command lines ---------------------------------------------------------------------

# The parser's own message comes first, then the usage; the exit code is 2.
for args in "-frob" "status -nosuchoption" "-config" "-version=maybe" "-log"; do
  # shellcheck disable=SC2086
  run_exe $args
  check "malformed '$args' exits 2 with a message and the usage on stderr" \
    eval 'code_is 2 && empty "$OUT" && [[ -n $(head -n1 "$ERR") ]] &&
          [[ $(head -n1 "$ERR") != "ORV-Meshway client "* ]] &&
          diff -q <(tail -n +2 "$ERR" | head -n 3) <(usage_text "$VERSION_TEXT" x | head -n 3) >/dev/null &&
          grep -qx "Options:" "$ERR"'
done

# --- settings and membership commands against a temporary ProgramData ---------------------------

MD_DIR=$(mktemp -d "$WINEPREFIX/drive_c/orvmembers.XXXXXX")
MD_WIN='C:\'$(basename "$MD_DIR")
SETTINGS=$MD_DIR/ORV-Meshway/config.json

run_with_programdata "$MD_WIN" segments
check "segments with no settings file says so, shows how to join and exits 0" \
  eval 'code_is 0 && [[ $(head -n1 "$OUT") == "this machine has not joined a network" ]] &&
        grep -q "orvmesh join -server" "$OUT"'
check "the first run creates the settings file with the four default keys" \
  eval '[[ $(jq -r "keys_unsorted | join(\",\")" "$SETTINGS") == "memberships,enableDiscovery,autoUpdate,logLevel" ]]'

# A membership as an older client wrote it: the node token in the clear.
cat >"$SETTINGS" <<'JSON'
{"memberships": [{"server": "http://127.0.0.1:9", "nodeId": "node-7",
  "nodeToken": "plain-token-7f3a", "segmentId": "lab", "adapter": "ORV-Meshway"}],
 "enableDiscovery": true, "autoUpdate": true, "logLevel": "info"}
JSON
run_with_programdata "$MD_WIN" segments
check "segments lists the membership of an older settings file" \
  eval 'code_is 0 && grep -q "server:  http://127.0.0.1:9" "$OUT" && grep -q "adapter: ORV-Meshway" "$OUT"'
run_with_programdata "$MD_WIN" network 1 off
check "network 1 off switches the membership off and exits 0" \
  eval 'code_is 0 && grep -q "^switched off: ORV-Meshway on http://127.0.0.1:9" "$OUT"'
check "the rewritten settings hold the token sealed, never in the clear" \
  eval '! grep -q plain-token-7f3a "$SETTINGS" && grep -q "\"nodeToken\": \"orvsealed:" "$SETTINGS" &&
        [[ $(jq -r ".memberships[0].disabled" "$SETTINGS") == true ]]'
run_with_programdata "$MD_WIN" network 1 on
check "the sealed token opens again on the next run (network 1 on)" \
  eval 'code_is 0 && grep -q "^switched on: ORV-Meshway on http://127.0.0.1:9" "$OUT"'
run_with_programdata "$MD_WIN" network 1 maybe
check "network 1 maybe is refused with exit 1" eval 'code_is 1 && [[ -s $ERR ]]'
run_with_programdata "$MD_WIN" status
check "status of a member whose client never ran says so and exits 0" \
  eval 'code_is 0 && same_text "$OUT" "the client has not run yet"'
run_with_programdata "$MD_WIN" leave
check "leave with an unreachable server warns, removes the membership and exits 0" \
  eval 'code_is 0 && grep -q "^warning: could not tell the server: " "$ERR" &&
        [[ $(jq -r ".memberships | length" "$SETTINGS") == 0 ]]'

# --- settings paths outside the code page ----------------------------------------------------------

# A -config path and a ProgramData folder with names that no one code page holds (Cyrillic and
# CJK): every command finds, writes and names the very file, never a look-alike of "?" characters.
U_DIR="$WINEPREFIX/drive_c/Пользователи/配置"
U_WIN='C:\Пользователи\配置\config.json'
mkdir -p "$U_DIR"
run_exe -config "$U_WIN" join -server http://127.0.0.1:9 -invite ORV-TEST-0001
check "join with a -config path in Cyrillic and CJK writes that very file" \
  eval 'code_is 0 && [[ $(jq -r ".memberships[0].server" "$U_DIR/config.json") == http://127.0.0.1:9 ]]'
run_exe -config "$U_WIN" segments
check "segments reads it back" \
  eval 'code_is 0 && grep -q "server:  http://127.0.0.1:9" "$OUT" && empty "$ERR"'
cat >"$U_DIR/status.json" <<'JSON'
{"state": "connected", "server": "http://127.0.0.1:9", "segment": "Лаборатория 实验室",
 "updatedAt": "2026-12-05T11:04:36Z"}
JSON
run_exe -config "$U_WIN" status
check "status reads the report beside it" \
  eval 'code_is 0 && grep -q "^state: *connected" "$OUT" && grep -q "^segment: *Лаборатория 实验室" "$OUT"'

UPD_DIR="$WINEPREFIX/drive_c/Данные 数据"
mkdir -p "$UPD_DIR"
run_with_programdata 'C:\Данные 数据' -h
check "the usage names the default settings file under that ProgramData" \
  eval 'code_is 0 && grep -qxF "Settings file: C:\Данные 数据\ORV-Meshway\config.json" "$ERR"'
run_with_programdata 'C:\Данные 数据' segments
check "a ProgramData folder in Cyrillic and CJK holds the default settings file" \
  eval 'code_is 0 && [[ -f "$UPD_DIR/ORV-Meshway/config.json" ]] &&
        [[ $(jq -r "keys_unsorted | join(\",\")" "$UPD_DIR/ORV-Meshway/config.json") == "memberships,enableDiscovery,autoUpdate,logLevel" ]]'

checks_summary
