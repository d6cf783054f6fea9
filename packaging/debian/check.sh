#!/usr/bin/env bash
# Checks the Debian package of the Linux client: it builds, lintian finds no errors in it, and
# (as root, on a machine without ORV-Meshway settings of its own) it installs with the program
# and the unit in place, removal keeps the settings, and purging leaves nothing behind.
# Usage: packaging/debian/check.sh <native build folder>. Exit code 77: the install part was
# skipped (the reason is printed).
set -uo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD=${1:?usage: check.sh <native build folder>}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
FAILS=0
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
pass() { echo "PASS: $*"; }

VERSION=$(sed -n 's/^ORV_VERSION:STRING=//p' "$BUILD/CMakeCache.txt")
DEB=$("$HERE/build-deb" "$BUILD/src/cmd/orvmesh/orvmesh" "$VERSION" "$WORK") || { echo "FAIL: build-deb"; exit 1; }
pass "built $(basename "$DEB")"
contents=$(dpkg-deb -c "$DEB" | awk '{print $6}' | grep -v '/$' | sort | tr '\n' ' ')
want="./lib/systemd/system/orvmesh.service ./usr/bin/orvmesh ./usr/share/doc/orvmesh/changelog.gz ./usr/share/doc/orvmesh/copyright "
[[ $contents == "$want" ]] && pass "the package holds the program, the unit and its documents" ||
  fail "contents: $contents"
if lintian --fail-on error --no-tag-display-limit "$DEB" >"$WORK/lintian.txt" 2>&1; then
  pass "lintian finds no errors"
else
  fail "lintian:"; sed 's/^/    | /' "$WORK/lintian.txt"
fi
grep -q '^W: ' "$WORK/lintian.txt" && { echo "lintian's warnings:"; grep '^W: ' "$WORK/lintian.txt"; }

if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: installing the package needs root"
  ((FAILS == 0)) && exit 77 || exit 1
fi
for p in /usr/bin/orvmesh /lib/systemd/system/orvmesh.service /var/lib/ORV-Meshway /etc/orvmesh; do
  if [[ -e $p ]] || dpkg -s orvmesh >/dev/null 2>&1; then
    echo "skipped: this machine has $p or an orvmesh package of its own, which purging would remove"
    ((FAILS == 0)) && exit 77 || exit 1
  fi
done

dpkg -i "$DEB" >"$WORK/dpkg.log" 2>&1 || { fail "dpkg -i"; cat "$WORK/dpkg.log"; }
[[ -x /usr/bin/orvmesh && -f /lib/systemd/system/orvmesh.service ]] &&
  pass "installed: /usr/bin/orvmesh and the unit" || fail "installed files missing"
/usr/bin/orvmesh -version >"$WORK/v.txt" 2>&1
grep -qF "$VERSION" "$WORK/v.txt" && pass "the installed program is version $VERSION" ||
  fail "version line: $(cat "$WORK/v.txt")"
# The settings the client makes on its first run, and its machine key.
mkdir -p /var/lib/ORV-Meshway /etc/orvmesh
echo '{"memberships":[]}' >/var/lib/ORV-Meshway/config.json
head -c 32 /dev/urandom >/etc/orvmesh/machine.key
dpkg -r orvmesh >>"$WORK/dpkg.log" 2>&1 || fail "dpkg -r"
[[ ! -e /usr/bin/orvmesh && ! -e /lib/systemd/system/orvmesh.service ]] &&
  pass "removed: the program and the unit are gone" || fail "removal left the program or the unit"
[[ -f /var/lib/ORV-Meshway/config.json && -f /etc/orvmesh/machine.key ]] &&
  pass "removal keeps the settings and the machine key" || fail "removal took the settings"
dpkg -P orvmesh >>"$WORK/dpkg.log" 2>&1 || fail "dpkg -P"
left=""
for p in /usr/bin/orvmesh /lib/systemd/system/orvmesh.service /usr/share/doc/orvmesh \
         /var/lib/ORV-Meshway /etc/orvmesh /var/lib/dpkg/info/orvmesh.list; do
  [[ -e $p ]] && left+=" $p"
done
dpkg -s orvmesh >/dev/null 2>&1 && left+=" (dpkg still knows the package)"
[[ -z $left ]] && pass "purged: nothing left" || fail "purge left:$left"
((FAILS == 0))
