#!/usr/bin/env bash
# Checks the setup program under Wine, in a fresh prefix of its own: a silent install of a lower
# version (files, version resources, registry entries, the service registered and running with
# its status report and log, the tray's sign-in entry and shortcut); the update loop end to end
# (the installed service asks the development server, downloads the newer signed setup program,
# verifies it and starts it silently; the setup stops the tray and the service, replaces the
# programs, keeps the settings byte for byte, starts the service with the new version and the
# tray again); an older setup refused over the newer version; a package signed by another key and
# an older package offered as newer installing nothing, with the status report saying why; the
# silent uninstall (everything gone but the settings), a second uninstall doing no harm, and one
# asked to remove the settings. Prints a PASS or FAIL line per check and closes with
# "checks: N passed, N failed".
#
# Wine has one session and no elevation: the tray's restart in other users' sessions and the
# setup's start as the local system account cannot be shown here (see installer/orvmesh.nsi and
# the helper for how they work); the restart in the session where the tray ran is.
#
# Environment:
#   ORV_WIN_BUILD     the Windows build folder (default build-win at the top of the tree); the
#                     lower version is built beside it in setup-old (from the compiler cache)
#   ORV_NATIVE_BUILD  the native build folder with orvmesh-devserver and orvmesh-sign (default
#                     build-native at the top of the tree)
#   DISPLAY           an X display for the tray; without it a private Xvfb is started
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
WIN=$(cd "${ORV_WIN_BUILD:-$ROOT/build-win}" 2>/dev/null && pwd)
NATIVE=${ORV_NATIVE_BUILD:-$ROOT/build-native}
OLD=0.9.1
WAIT=8  # seconds between the installed client's update checks

WORK=$(mktemp -d "${TMPDIR:-/tmp}/orvmesh-setupcheck.XXXXXX")
source "$ROOT/tests/windows/wine.sh"
SERVER_PID=""

cleanup() {
  exec 9>&-
  [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null
  wine_cleanup
  [[ -n ${ORV_KEEP:-} ]] && echo "kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT

SIGN=$NATIVE/tools/sign/orvmesh-sign
DEVSERVER=$NATIVE/tools/devserver/orvmesh-devserver
PROBE=$WIN/installer/version_probe.exe
[[ -d $WIN ]] || fail_setup "no Windows build in ${ORV_WIN_BUILD:-$ROOT/build-win}"
for f in "$SIGN" "$DEVSERVER"; do
  [[ -x $f ]] || fail_setup "$f is not built (cmake --build $NATIVE --target orvmesh-devserver orvmesh-sign)"
done

# --- the two setup programs ------------------------------------------------------------------------

t=$SECONDS
NEW_SETUP=$("$ROOT/scripts/package" --from-build "$WIN" --out "$WORK/new" 2>"$WORK/package.log" |
            tail -n1) || { cat "$WORK/package.log"; fail_setup "packaging the build's programs"; }
NEW=$(sed -n 's/^ORV_VERSION:STRING=//p' "$WIN/CMakeCache.txt")
TYPE=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$WIN/CMakeCache.txt")
[[ $(printf '%s\n%s\n' "$OLD" "$NEW" | sort -V | head -n1) == "$OLD" && $OLD != "$NEW" ]] ||
  fail_setup "the build's version $NEW is not above $OLD"
OLD_SETUP=$(ORV_CMAKE_ARGS="-DORV_ALLOW_TEST_KEY=ON ${ORV_CMAKE_ARGS:-}" "$ROOT/scripts/package" \
              --version "$OLD" --build-dir "$WIN/setup-old" --build-type "${TYPE:-RelWithDebInfo}" \
              --out "$WORK/old" 2>"$WORK/package-old.log" | tail -n1) ||
  { tail -n 30 "$WORK/package-old.log"; fail_setup "building and packaging version $OLD"; }
[[ -f $PROBE ]] || cmake --build "$WIN" --target version_probe >/dev/null ||
  fail_setup "building version_probe.exe"
echo "the setup programs of $OLD and $NEW took $((SECONDS - t)) s"

TEST_KEY=$ROOT/tools/sign/testdata/test-release.key
"$SIGN" keygen "$WORK/other" >/dev/null || fail_setup "making another key"
for f in "$NEW_SETUP" "$OLD_SETUP"; do
  "$SIGN" sign "$TEST_KEY" "$f" -o "$f.sig" >/dev/null || fail_setup "signing $f"
done
mkdir -p "$WORK/foreign"
cp "$NEW_SETUP" "$WORK/foreign/"
FOREIGN=$WORK/foreign/$(basename "$NEW_SETUP")
"$SIGN" sign "$WORK/other.key" "$FOREIGN" -o "$FOREIGN.sig" >/dev/null || fail_setup "signing with another key"

# --- the server, the display and the prefix --------------------------------------------------------

PORT=$((20000 + RANDOM % 20000))
export ORVMESH_ADMIN_TOKEN=setup-check-token
"$DEVSERVER" --listen "127.0.0.1:$PORT" --admin-token "$ORVMESH_ADMIN_TOKEN" \
  --segment id=lab,cidr=10.79.0.0/24,invite=lab-code,approval=auto >"$WORK/devserver.log" 2>&1 &
SERVER_PID=$!
admin() { "$DEVSERVER" admin --server "http://127.0.0.1:$PORT" "$@" >>"$WORK/admin.log" 2>&1; }
wait_until 10 admin segments || fail_setup "the development server did not start"

wine_display 121 || fail_setup "no free X display for Xvfb"

# A fresh prefix, whatever the caller uses.
wine_prefix fresh
# Windows' service manager waits 30 s for a service it starts to connect; Wine's waits 10 s, which
# a first start in a fresh prefix on a loaded machine can overrun (the start then fails with
# "Service request timeout"). The manager reads this when the session starts.
wine reg add 'HKLM\System\CurrentControlSet\Control' /v ServicesPipeTimeout /t REG_DWORD \
  /d 30000 /f >/dev/null 2>&1
# Services take their environment from the system's, not from the process that started them.
wine reg add 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' \
  /v ORVMESH_TEST_UPDATE_WAIT /t REG_SZ /d "$WAIT" /f >/dev/null 2>&1
wineserver -w
wineserver -p
# Wine ends its service manager, and the services with it, once no program of the session runs:
# a command prompt waiting on its input keeps the session up as a signed-in desktop would.
mkfifo "$WORK/keep"
wine cmd.exe <"$WORK/keep" >/dev/null 2>&1 &
exec 9>"$WORK/keep"

C=$WINEPREFIX/drive_c
APP="$C/Program Files/ORV-Meshway"
APP_WIN='C:\Program Files\ORV-Meshway'
LINK="$C/ProgramData/Microsoft/Windows/Start Menu/Programs/ORV-Meshway.lnk"
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\ORV-Meshway'
RUN_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
SERVICE_KEY='HKLM\System\CurrentControlSet\Services\ORVMeshway'

# run_setup <file> <args...>: runs a setup program to its end; its exit code in $CODE.
CODE=0
run_setup() {
  local f=$1
  shift
  [[ $(dirname "$f") -ef $C ]] || cp "$f" "$C/"
  timeout 300 wine "C:\\$(basename "$f")" "$@" </dev/null >"$WORK/setup.out" 2>&1
  CODE=$?
}
# uninstall_in_place <switches...>: the copy of the uninstaller run for the program folder, to its
# end. "_?=" must come last and unquoted, spaces and all, so the command line goes through cmd.
uninstall_in_place() {
  timeout 300 wine cmd.exe /c "C:\\uninstall-copy.exe $* _?=$APP_WIN" </dev/null >"$WORK/setup.out" 2>&1
  CODE=$?
}
reg_value() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }
probe() { wine "C:\\probe.exe" "$1" 2>/dev/null | tr -d '\r'; }
cp "$PROBE" "$C/probe.exe"
service_status() { wine "$APP_WIN\\orvmesh.exe" -service status 2>/dev/null | tr -d '\r'; }
started_versions() { sed -n 's/.*msg="ORV-Meshway client starting".* version=\([0-9.]*\).*/\1/p' "$DATA/orvmesh.log" 2>/dev/null; }
running_version_is() { [[ $(started_versions | tail -n1) == "$1" ]] && [[ $(service_status) == "service ORVMeshway is running" ]]; }
# pids <pattern>: processes of this prefix whose command line matches (other prefixes on the
# machine may run the same programs).
pids() {
  local p
  for p in $(pgrep -f "$1"); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "$p"
  done | sort
}
tray_pids() { pids 'ORV-Meshway.orvmesh-tray\.exe'; }
update_err() { jq -r '.updates.error // ""' "$DATA/status.json" 2>/dev/null; }

# --- a first install, silent ------------------------------------------------------------------------

run_setup "$OLD_SETUP" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART
installed() {
  [[ $CODE -eq 0 ]] || why "exit code $CODE"
  for f in orvmesh.exe orvmesh-tray.exe uninstall.exe; do [[ -f $APP/$f ]] || why "no $f"; done
  [[ $CODE -eq 0 && -f $APP/orvmesh.exe && -f $APP/orvmesh-tray.exe && -f $APP/uninstall.exe ]]
}
check "a silent install places the programs in Program Files\\ORV-Meshway" installed

resources() {
  local ok=0 p out
  for p in "orvmesh.exe:ORV-Meshway client and service" \
           "orvmesh-tray.exe:ORV-Meshway notification-area program"; do
    out=$(probe "$APP_WIN\\${p%%:*}")
    for want in "Fixed.ProductVersion=$OLD.0" "Fixed.FileVersion=$OLD.0" "ProductVersion=$OLD" \
                "FileVersion=$OLD" "ProductName=ORV-Meshway" "FileDescription=${p#*:}"; do
      grep -qxF "$want" <<<"$out" || { why "${p%%:*}: no $want in:" "$out"; ok=1; }
    done
  done
  out=$(probe "C:\\$(basename "$OLD_SETUP")")
  for want in "Fixed.ProductVersion=$OLD.0" "ProductVersion=$OLD" "ProductName=ORV-Meshway"; do
    grep -qxF "$want" <<<"$out" || { why "the setup program: no $want in:" "$out"; ok=1; }
  done
  return $ok
}
check "version resources of both programs and of the setup program" resources

entries() {
  local ok=0
  [[ $(reg_value "$UNINSTALL_KEY" DisplayName) == "ORV-Meshway" ]] || { why "DisplayName"; ok=1; }
  [[ $(reg_value "$UNINSTALL_KEY" DisplayVersion) == "$OLD" ]] || { why "DisplayVersion"; ok=1; }
  [[ $(reg_value "$UNINSTALL_KEY" Publisher) == "ORV" ]] || { why "Publisher"; ok=1; }
  [[ $(reg_value "$UNINSTALL_KEY" QuietUninstallString) == "\"$APP_WIN\\uninstall.exe\" /VERYSILENT" ]] ||
    { why "QuietUninstallString: $(reg_value "$UNINSTALL_KEY" QuietUninstallString)"; ok=1; }
  local size
  size=$(reg_value "$UNINSTALL_KEY" EstimatedSize)
  ((size > 1000)) || { why "EstimatedSize $size"; ok=1; }
  [[ $(reg_value "$RUN_KEY" ORV-Meshway) == "\"$APP_WIN\\orvmesh-tray.exe\" -installed" ]] ||
    { why "Run: $(reg_value "$RUN_KEY" ORV-Meshway)"; ok=1; }
  [[ -f $LINK ]] || { why "no Start-menu entry"; ok=1; }
  return $ok
}
check "Apps & features entry, the tray's Run entry with -installed, the Start-menu entry" entries

service_registered() {
  [[ $(reg_value "$SERVICE_KEY" ImagePath) == "\"$APP_WIN\\orvmesh.exe\"" ]] ||
    { why "ImagePath: $(reg_value "$SERVICE_KEY" ImagePath)"; return 1; }
}
check "the service is registered for the installed program" service_registered
# The settings folder is "%ProgramData%\ORV-Meshway" as the service sees it: Wine gives its
# services C:\users\Public for %ProgramData% and other programs C:\ProgramData.
DATA=""
find_report() {
  local d
  for d in "$C/ProgramData/ORV-Meshway" "$C/users/Public/ORV-Meshway"; do
    [[ -s $d/status.json ]] && DATA=$d && return 0
  done
  why "no status.json in C:\ProgramData or C:\users\Public"
  return 1
}
check "the service runs version $OLD and writes its status report" \
  wait_until 60 eval 'find_report && running_version_is "$OLD"'
[[ -n $DATA ]] || fail_setup "the installed service wrote no status report"

# Settings as a join makes them (the server to ask), and a file of the administrator's own.
printf '{"memberships":[{"server":"http://127.0.0.1:%d","invite":"lab-code"}]}\n' "$PORT" \
  >"$DATA/config.json"
head -c 4096 /dev/urandom >"$DATA/keep.bin"
wine "$APP_WIN\\orvmesh.exe" -service restart </dev/null >/dev/null 2>&1
restarted() { [[ $(started_versions | wc -l) -ge 2 ]] && running_version_is "$OLD"; }
wait_until 60 restarted || fail_setup "the service did not restart with the settings"

# The tray as a user's sign-in starts it.
(cd "$C" && wine "$APP_WIN\\orvmesh-tray.exe" -installed </dev/null >/dev/null 2>&1 &)
tray_runs() { [[ -n $(tray_pids) ]]; }
check "the installed tray runs" wait_until 30 tray_runs
TRAY_BEFORE=$(tray_pids)
CONFIG_SUM=$(sha256sum <"$DATA/config.json")
KEEP_SUM=$(sha256sum <"$DATA/keep.bin")

# --- the update loop ------------------------------------------------------------------------------

admin offer "$NEW" "$NEW_SETUP" || fail_setup "offering $NEW"
check "the service updates itself to $NEW through the server's offer" \
  wait_until 180 running_version_is "$NEW"
programs_replaced() {
  local ok=0 f
  for f in orvmesh.exe orvmesh-tray.exe; do
    probe "$APP_WIN\\$f" | grep -qxF "ProductVersion=$NEW" || { why "$f is not $NEW"; ok=1; }
  done
  local files
  files=$(cd "$APP" && ls | tr '\n' ' ')
  [[ $files == "orvmesh-tray.exe orvmesh.exe uninstall.exe " ]] || { why "left: $files"; ok=1; }
  [[ $(reg_value "$UNINSTALL_KEY" DisplayVersion) == "$NEW" ]] || { why "DisplayVersion"; ok=1; }
  return $ok
}
check "the old programs are gone, the new ones in their place" programs_replaced
settings_kept() {
  [[ $(sha256sum <"$DATA/config.json") == "$CONFIG_SUM" ]] || why "config.json changed"
  [[ $(sha256sum <"$DATA/keep.bin") == "$KEEP_SUM" ]] || why "keep.bin changed"
  [[ $(sha256sum <"$DATA/config.json") == "$CONFIG_SUM" && $(sha256sum <"$DATA/keep.bin") == "$KEEP_SUM" ]]
}
check "the settings folder's files are byte for byte the same" settings_kept
tray_restarted() {
  local now
  now=$(tray_pids)
  [[ -n $now && $now != "$TRAY_BEFORE" ]] || { why "tray before: $TRAY_BEFORE, now: $now"; return 1; }
}
check "the tray was stopped and started again (/RESTARTTRAY=1)" wait_until 30 tray_restarted

run_setup "$OLD_SETUP" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART
not_downgraded() {
  [[ $CODE -eq 2 ]] || why "exit code $CODE"
  probe "$APP_WIN\\orvmesh.exe" | grep -qxF "ProductVersion=$NEW" || why "orvmesh.exe replaced"
  [[ $CODE -eq 2 ]] && probe "$APP_WIN\\orvmesh.exe" | grep -qxF "ProductVersion=$NEW"
}
check "an older setup is refused over the newer version" not_downgraded

# A package signed by another key, and the old signed package offered as newer: the running
# client refuses both after downloading them and says why in its status report.
SERVICE_LOG_LINES=$(wc -l <"$DATA/orvmesh.log")
admin offer 9.9.9 "$FOREIGN" || fail_setup "offering the foreign package"
foreign_refused() {
  [[ $(update_err) == "update 9.9.9 refused or not downloaded: the update's signature does not match — it was not made by the release key" ]]
}
check "a package signed by another key is refused, the report says why" wait_until 60 foreign_refused
admin offer 9.9.9 "$OLD_SETUP" || fail_setup "offering the old package as newer"
rollback_refused() {
  [[ $(update_err) == "update 9.9.9 refused or not downloaded: the signed package is version $OLD, which is not newer than this version $NEW" ]]
}
check "an older signed package offered as newer is refused, the report says why" \
  wait_until 60 rollback_refused
nothing_installed() {
  running_version_is "$NEW" || why "the service does not run $NEW"
  ! tail -n +"$SERVICE_LOG_LINES" "$DATA/orvmesh.log" | grep -q 'msg="installing the update"' ||
    why "an installer was started"
  running_version_is "$NEW" && ! tail -n +"$SERVICE_LOG_LINES" "$DATA/orvmesh.log" | grep -q 'msg="installing the update"'
}
check "... and nothing was installed: still $NEW, no installer started" nothing_installed
admin withdraw

# --- uninstall ------------------------------------------------------------------------------------

cp "$APP/uninstall.exe" "$C/uninstall-copy.exe"
wine "$APP_WIN\\uninstall.exe" /VERYSILENT </dev/null >/dev/null 2>&1
# The uninstaller runs on from a copy of itself in the temporary folder.
uninstalled() {
  [[ ! -e $APP && -z $(pids '~nsu[^ ]*\.tmp') ]]
}
check "the quiet uninstall command removes the program folder" wait_until 120 uninstalled
everything_gone() {
  local ok=0
  wine reg query "$SERVICE_KEY" >/dev/null 2>&1 && { why "the service is still registered"; ok=1; }
  [[ -z $(reg_value "$RUN_KEY" ORV-Meshway) ]] || { why "the Run entry is left"; ok=1; }
  wine reg query "$UNINSTALL_KEY" >/dev/null 2>&1 && { why "the uninstall entry is left"; ok=1; }
  [[ ! -e $LINK ]] || { why "the shortcut is left"; ok=1; }
  [[ -z $(tray_pids) ]] || { why "a tray still runs"; ok=1; }
  [[ -z $(pids 'ORV-Meshway.orvmesh\.exe') ]] || { why "the client still runs"; ok=1; }
  return $ok
}
check "the service, the Run entry, the shortcut and the uninstall entry are gone" everything_gone
check "the settings are kept, byte for byte" settings_kept

uninstall_in_place /VERYSILENT
second_uninstall() {
  [[ $CODE -eq 0 ]] || why "exit code $CODE"
  [[ ! -e $APP ]] || why "the program folder came back"
  [[ $CODE -eq 0 && ! -e $APP ]] && settings_kept
}
check "a second uninstall does no harm" second_uninstall
# The uninstaller removes "%ProgramData%\ORV-Meshway" as its own environment names it. On Windows
# that is the service's folder; Wine gives its services another %ProgramData% (C:\users\Public),
# so here the settings are copied to where an administrator's uninstaller looks.
REMOVED=$C/ProgramData/ORV-Meshway
if [[ ! $DATA -ef $REMOVED ]]; then
  rm -rf "$REMOVED" && mkdir -p "$REMOVED" && cp -a "$DATA/." "$REMOVED/"
fi
uninstall_in_place /VERYSILENT /REMOVESETTINGS=1
settings_removed() {
  [[ $CODE -eq 0 ]] || why "exit code $CODE"
  [[ ! -e $REMOVED ]] || why "left: $(cd "$REMOVED" && ls | tr '\n' ' ')"
  [[ $CODE -eq 0 && ! -e $REMOVED ]]
}
check "an uninstall asked to remove the settings removes them" settings_removed

checks_summary
