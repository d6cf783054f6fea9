# A small lab of network namespaces for the end-to-end test, the demo and the benchmark: the
# development server in a namespace of its own and each client in another, joined to the server's
# namespace by a veth pair. Nothing leaves these namespaces. Sourced by bash scripts; needs root.
#
#   lab_init ORVMESH DEVSERVER WORK_DIR   the two programs and a work folder; call first
#   lab_up CLIENT...               the server's namespace and one namespace per client
#   lab_server ARGS...             starts orvmesh-devserver in the server's namespace (port 8080)
#   lab_stop_server                stops it (SIGTERM: every node gets a "bye"); fails if it
#                                  had to be killed
#   lab_orvmesh CLIENT ARGS...     runs orvmesh as that client (its own settings, key and host name)
#   lab_start_client CLIENT        starts the client's engine in the background
#   lab_stop_client CLIENT
#   lab_admin ARGS...              the server's admin command line
#   lab_status CLIENT JQ_FILTER    a value from the client's status report ("" when absent)
#   lab_wait SECONDS TEXT COMMAND...  polls COMMAND until it succeeds; fails with TEXT on time-out
#   lab_down                       stops everything and removes namespaces, adapters and folders;
#                                  fails if the server had to be killed
# Addresses: the server is 10.251.<n>.1 as seen from client n (1-based), the client 10.251.<n>.2.

LAB_PORT=8080
LAB_ADMIN_TOKEN=lab-admin-token
declare -A LAB_PID=()
LAB_CLIENTS=()
LAB_SERVER_PID=""

lab_init() {
  LAB_ORVMESH=$1
  LAB_DEVSERVER=$2
  LAB_DIR=$3
  # Short and unique: namespace and interface names are global on the machine.
  LAB_TAG=ol$$
  LAB_NS_SERVER=${LAB_TAG}-srv
  mkdir -p "$LAB_DIR"
}

lab_ns() { echo "${LAB_TAG}-$1"; }

lab_up() {
  ip netns add "$LAB_NS_SERVER"
  ip -n "$LAB_NS_SERVER" link set lo up
  local n=0 c
  for c in "$@"; do
    n=$((n + 1))
    LAB_CLIENTS+=("$c")
    local ns
    ns=$(lab_ns "$c")
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip link add "${LAB_TAG}s$n" netns "$LAB_NS_SERVER" type veth peer name eth0 netns "$ns"
    ip -n "$LAB_NS_SERVER" addr add "10.251.$n.1/24" dev "${LAB_TAG}s$n"
    ip -n "$LAB_NS_SERVER" link set "${LAB_TAG}s$n" up
    ip -n "$ns" addr add "10.251.$n.2/24" dev eth0
    ip -n "$ns" link set eth0 up
    mkdir -p "$LAB_DIR/$c"
    eval "LAB_SERVER_FOR_${c//[^a-zA-Z0-9]/_}=10.251.$n.1"
  done
}

# The server's address as the client sees it.
lab_server_url() {
  local v="LAB_SERVER_FOR_${1//[^a-zA-Z0-9]/_}"
  echo "http://${!v}:$LAB_PORT"
}

lab_server() {
  ip netns exec "$LAB_NS_SERVER" "$LAB_DEVSERVER" --listen "0.0.0.0:$LAB_PORT" \
    --admin-token "$LAB_ADMIN_TOKEN" --state "$LAB_DIR/server-state.json" "$@" \
    >>"$LAB_DIR/server.log" 2>&1 &
  LAB_SERVER_PID=$!
  lab_wait 20 "the development server to listen" \
    ip netns exec "$LAB_NS_SERVER" bash -c "exec 3<>/dev/tcp/127.0.0.1/$LAB_PORT"
}

lab_stop_server() {
  [[ -n $LAB_SERVER_PID ]] || return 0
  local pid=$LAB_SERVER_PID i rc=0
  LAB_SERVER_PID=""
  kill -TERM "$pid" 2>/dev/null
  # Its goodbyes take 2 s at most; a server still there after 20 s hangs, and a hang must not
  # hold the run until its time limit.
  for i in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "lab: the development server did not stop within 20 s of SIGTERM; killed" >&2
    kill -KILL "$pid" 2>/dev/null
    rc=1
  fi
  wait "$pid" 2>/dev/null
  return $rc
}

# LAB_ADMIN_TLS=1: the server was started with a certificate of its own (--tls-cert).
lab_admin() {
  local base=(--server "http://127.0.0.1:$LAB_PORT")
  [[ ${LAB_ADMIN_TLS:-0} == 1 ]] && base=(--server "https://127.0.0.1:$LAB_PORT" --insecure)
  ip netns exec "$LAB_NS_SERVER" env ORVMESH_ADMIN_TOKEN="$LAB_ADMIN_TOKEN" \
    "$LAB_DEVSERVER" admin "${base[@]}" "$@"
}

# Each client has a host name of its own (the machine identifier derives from it), its own
# sealing key and its own settings folder.
# `ip netns exec` may run the command as a child of its own, so the client's process id is
# written to a file by the shell that then becomes the client. LAB_CLIENT_ENV holds extra
# NAME=value words for the client's environment (only the client's, not the tools before it).
lab_orvmesh() {
  local c=$1
  shift
  LAB_CLIENT_ENV=${LAB_CLIENT_ENV:-} ip netns exec "$(lab_ns "$c")" unshare --uts bash -c \
    'hostname "$1"; key=$2; pidfile=$3; shift 3
     [[ -n $pidfile ]] && echo $$ >"$pidfile"
     exec env ORVMESH_MACHINE_KEY="$key" $LAB_CLIENT_ENV "$@"' _ \
    "$c" "$LAB_DIR/$c/machine.key" "${LAB_PIDFILE:-}" \
    "$LAB_ORVMESH" -config "$LAB_DIR/$c/config.json" "$@"
}

lab_start_client() {
  local c=$1 pidfile=$LAB_DIR/$1/engine.pid
  rm -f "$pidfile"
  LAB_PIDFILE=$pidfile lab_orvmesh "$c" >>"$LAB_DIR/$c/console.log" 2>&1 &
  lab_wait 10 "$c to start" test -s "$pidfile"
  LAB_PID[$c]=$(cat "$pidfile")
}

lab_stop_client() {
  local c=$1 pid=${LAB_PID[$1]:-}
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null
  local i
  for i in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  LAB_PID[$c]=""
}

lab_status() {
  local f="$LAB_DIR/$1/status.json"
  [[ -s $f ]] || { echo ""; return 0; }
  jq -r "$2 // empty" "$f" 2>/dev/null || echo ""
}

lab_wait() {
  local limit=$1 text=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS >= deadline)); then
      echo "timed out after ${limit}s waiting for $text" >&2
      return 1
    fi
    sleep 0.2
  done
}

lab_down() {
  local c rc=0
  for c in "${LAB_CLIENTS[@]}"; do lab_stop_client "$c"; done
  lab_stop_server || rc=1
  for c in "${LAB_CLIENTS[@]}"; do
    local ns
    ns=$(lab_ns "$c")
    # The adapters live in the client's namespace; remove them before the namespace goes.
    local dev
    for dev in $(ip -n "$ns" -o link show 2>/dev/null | awk -F': ' '{print $2}' | grep '^orvtap'); do
      ip -n "$ns" link del "${dev%@*}" 2>/dev/null
    done
    ip netns del "$ns" 2>/dev/null
  done
  ip netns del "$LAB_NS_SERVER" 2>/dev/null
  LAB_CLIENTS=()
  return $rc
}
