#!/usr/bin/env bash
# The TAP offloads end to end on real TAP adapters: three clients on one segment through the
# development server, each in a network namespace of its own. "alpha" and "beta" take the kernel's
# TCP offloads (their adapters hand over and take super-frames of up to 64 KiB); "gamma" is started
# with ORV_TEST_NO_OFFLOAD and carries ordinary frames only. TCP (iperf3) and ping go both ways
# between alpha and beta and between alpha and gamma (the mixed pair): the wire carries ordinary
# frames, so no client drops one as too long, and the adapters' own counters show whether frames
# crossed them as super-frames.
# Usage: offload.sh ORVMESH DEVSERVER (the two programs). Needs root; exits 77 (skipped) without it.
set -uo pipefail

ORVMESH=${1:?usage: offload.sh ORVMESH DEVSERVER}
DEVSERVER=${2:?usage: offload.sh ORVMESH DEVSERVER}
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: needs root (network namespaces and TAP devices)"
  exit 77
fi
for tool in ip jq ping unshare iperf3; do
  command -v "$tool" >/dev/null || { echo "offload: $tool is missing (scripts/setup installs it)"; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/lab.sh"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/orvmesh-offload.XXXXXX")
lab_init "$ORVMESH" "$DEVSERVER" "$WORK"
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
trap checks_finish EXIT
trap 'exit 130' INT TERM

lab_up alpha beta gamma
lab_server --segment id=lab,name=Lab,cidr=10.250.0.0/24,poll=1,invite=lab-code,approval=auto
join_and_connect alpha beta
LAB_CLIENT_ENV="ORV_TEST_NO_OFFLOAD=1" join_and_connect gamma

A=$(address_of alpha)
B=$(address_of beta)
G=$(address_of gamma)
for p in "alpha $B" "beta $A" "alpha $G" "gamma $A"; do
  set -- $p
  check "$1 pings $2" lab_wait 20 "$1→$2 ping" pings "$1" "$2"
done

# The adapter's traffic counter, as its own kernel counts it (a super-frame is one packet).
tap_stat() {  # CLIENT rx|tx bytes|packets
  ip -n "$(lab_ns "$1")" -s -j link show | jq -r \
    "[.[] | select(.ifname | startswith(\"orvtap\")) | .stats64.$2.$3] | first // 0"
}
# Bytes per packet across the adapter in one direction since mark.
declare -A BYTES0=() PACKETS0=()
mark() {  # "CLIENT rx|tx"...
  local k
  for k in "$@"; do
    BYTES0[$k]=$(tap_stat $k bytes)
    PACKETS0[$k]=$(tap_stat $k packets)
  done
}
per_packet() {  # CLIENT rx|tx
  local k="$1 $2"
  local db=$(($(tap_stat $k bytes) - BYTES0[$k])) dp=$(($(tap_stat $k packets) - PACKETS0[$k]))
  ((dp > 0)) && echo $((db / dp)) || echo 0
}
# One-stream TCP for 2 s from the first client to the second's one-off iperf3 server (a port of
# its own each time); at least 1 MB must arrive.
iperf() {  # FROM TO_CLIENT TO_ADDRESS
  local port=$((20000 + RANDOM % 20000)) out bytes
  ip netns exec "$(lab_ns "$2")" timeout 30 iperf3 -s -1 -p "$port" >/dev/null 2>&1 &
  local srv=$!
  sleep 0.3
  out=$(ip netns exec "$(lab_ns "$1")" timeout 30 iperf3 -c "$3" -p "$port" -t 2 -J 2>/dev/null)
  wait "$srv"
  bytes=$(jq -r '.end.sum_received.bytes // 0' <<<"$out" 2>/dev/null)
  echo "$1 → $2: ${bytes:-0} bytes"
  ((${bytes:-0} > 1000000))
}
dropped_long() { lab_orvmesh "$1" status -json 2>/dev/null | jq -r '.segments[0].traffic.dropped.tooLong // 0'; }

# --- both offloading ----------------------------------------------------------------------------
mark "alpha tx" "alpha rx"
check "TCP from alpha to beta" iperf alpha beta "$B"
SIZE=$(per_packet alpha tx)
check "alpha's adapter handed over super-frames ($SIZE bytes a packet)" test "$SIZE" -gt 2000
mark "alpha rx"
check "TCP from beta to alpha" iperf beta alpha "$A"
SIZE=$(per_packet alpha rx)
check "alpha's adapter took merged frames ($SIZE bytes a packet)" test "$SIZE" -gt 2000

# --- one without offloads -----------------------------------------------------------------------
mark "gamma rx"
check "TCP from alpha to gamma" iperf alpha gamma "$G"
SIZE=$(per_packet gamma rx)
check "gamma's adapter took ordinary frames ($SIZE bytes a packet)" test "$SIZE" -le 1514
mark "gamma tx" "alpha rx"
check "TCP from gamma to alpha" iperf gamma alpha "$A"
SIZE=$(per_packet gamma tx)
check "gamma's adapter handed over ordinary frames ($SIZE bytes a packet)" test "$SIZE" -le 1514
SIZE=$(per_packet alpha rx)
check "alpha's adapter took merged frames from gamma ($SIZE bytes a packet)" test "$SIZE" -gt 2000

# Large pings: fragments of one datagram, not TCP, through both kinds of adapter.
for p in "alpha $B" "alpha $G" "gamma $A"; do
  set -- $p
  check "$1 pings $2 with 4000 bytes" \
    ip netns exec "$(lab_ns "$1")" ping -c 3 -i 0.2 -W 2 -s 4000 -q "$2" >/dev/null
done
for c in alpha beta gamma; do
  check "$c dropped no frame as too long" test "$(dropped_long "$c")" -eq 0
  check "$c is still connected" state_is "$c" 0 connected
done

checks_summary
