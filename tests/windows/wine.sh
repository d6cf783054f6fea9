# What every Windows check under Wine shares, sourced by the scripts in tests/windows, by
# scripts/test and by scripts/tray-shots: the environment for Wine, a private prefix, a virtual
# display, the program runner, the checks with their summary, and the readers of test output.
#
# A script sets WORK (a folder of its own, removed at the end) before it sources this, and calls
# wine_cleanup from its own exit trap.

# The environment every Wine program here runs in: no debug output, no .NET or Gecko prompts.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

WINE_OWN_PREFIX=0
WINE_XVFB_PID=""
PASS=0
FAIL=0
OUT=$WORK/out
ERR=$WORK/err
CODE=0

# wine_prefix [fresh]: uses the caller's WINEPREFIX when one is set, else (or with "fresh",
# always) makes a private one under $WORK. The programs' texts are read as UTF-8.
wine_prefix() {
  export LC_ALL=C.UTF-8
  if [[ -n ${WINEPREFIX:-} && ${1:-} != fresh ]]; then
    return 0
  fi
  export WINEPREFIX=$WORK/wineprefix WINEARCH=win64
  WINE_OWN_PREFIX=1
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 && wineserver -w
}

# wine_display [first] [size]: a private Xvfb on the first free display from <first> (default 50)
# when no DISPLAY is set.
wine_display() {
  [[ -n ${DISPLAY:-} ]] && return 0
  local d first=${1:-50} size=${2:-1024x768}
  for d in $(seq "$first" $((first + 30))); do
    [[ -e /tmp/.X11-unix/X$d || -e /tmp/.X$d-lock ]] && continue
    Xvfb ":$d" -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 &
    WINE_XVFB_PID=$!
    export DISPLAY=":$d"
    sleep 1
    return 0
  done
  return 1
}

# wine_cleanup: ends the private prefix's programs and the private display.
wine_cleanup() {
  ((WINE_OWN_PREFIX)) && wineserver -k 2>/dev/null
  if [[ -n $WINE_XVFB_PID ]]; then
    kill "$WINE_XVFB_PID" 2>/dev/null
    wait "$WINE_XVFB_PID" 2>/dev/null
  fi
  return 0
}

# wine_run <program> <args...>: runs a Windows program to its end (two minutes at most); fills
# $OUT and $ERR (files under $WORK, carriage returns removed) and $CODE.
wine_run() {
  timeout 120 wine "$@" >"$OUT.raw" 2>"$ERR.raw" </dev/null
  CODE=$?
  tr -d '\r' <"$OUT.raw" >"$OUT"
  tr -d '\r' <"$ERR.raw" >"$ERR"
}

# why <text...>: a line that a failing check prints under its name.
why() { printf '%s\n' "$@" >>"$WORK/why"; }

# check <name> <condition...>: the condition is a command. A failure prints what why collected
# and what the script's on_failure (when it defines one) shows.
check() {
  local name=$1
  shift
  : >"$WORK/why"
  if "$@"; then
    echo "PASS: $name"
    PASS=$((PASS + 1))
  else
    echo "FAIL: $name"
    [[ -s $WORK/why ]] && sed 's/^/    | /' "$WORK/why" | head -n 30
    declare -F on_failure >/dev/null && on_failure
    FAIL=$((FAIL + 1))
  fi
  : >"$WORK/why"
}

# wait_until <seconds> <command...>: runs the command until it succeeds, every half second; the
# last try's reasons (why) are the ones kept.
wait_until() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  while ((SECONDS < end)); do
    : >"$WORK/why"
    "$@" 2>/dev/null && return 0
    sleep 0.5
  done
  : >"$WORK/why"
  "$@"
}

# fail_setup <text>: a check script that cannot get going counts as one failure.
fail_setup() {
  echo "FAIL: $1"
  echo "checks: $PASS passed, $((FAIL + 1)) failed"
  exit 1
}

# checks_summary: the closing line every check script prints, and its exit code.
checks_summary() {
  echo "checks: $PASS passed, $FAIL failed"
  ((FAIL == 0))
}

# --- reading test output -------------------------------------------------------------------------

# checks_counts <log>: "passed failed" from a check script's closing line, or nothing.
checks_counts() {
  sed -nE 's/^checks: ([0-9]+) passed, ([0-9]+) failed$/\1 \2/p' "$1" | tail -n1
}

# gtest_counts <log> <exit code>: "passed failed skipped" from a GoogleTest program's summary, or
# nothing when it printed none.
gtest_counts() {
  local text total nfail nskip
  text=$(tr -d '\r' <"$1")
  total=$(sed -nE 's/^\[==========\] ([0-9]+) tests? from .* ran\..*/\1/p' <<<"$text" | tail -n1)
  [[ -n $total ]] || return 0
  nfail=$(sed -nE 's/^\[  FAILED  \] ([0-9]+) tests?, listed below:.*/\1/p' <<<"$text" | tail -n1)
  nskip=$(sed -nE 's/^\[  SKIPPED \] ([0-9]+) tests?, listed below:.*/\1/p' <<<"$text" | tail -n1)
  nfail=${nfail:-0}
  nskip=${nskip:-0}
  (($2 != 0 && nfail == 0)) && nfail=1
  echo "$((total - nfail - nskip)) $nfail $nskip"
}
