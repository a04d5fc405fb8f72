# Private test services: each one runs from a private temporary folder, its
# process id is kept, and all are stopped by those ids, newest first, when the
# calling script exits (also on failure).
# Sourced, never run. Uses: log/die from common.sh.

SERVICE_DIR=$(mktemp -d -t tessarine-services.XXXXXX)
SERVICE_PIDS=()

services_teardown() {
  local i pid
  for ((i = ${#SERVICE_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${SERVICE_PIDS[$i]}
    kill "$pid" 2>/dev/null || true
  done
  for ((i = ${#SERVICE_PIDS[@]} - 1; i >= 0; i--)); do
    wait "${SERVICE_PIDS[$i]}" 2>/dev/null || true
  done
  SERVICE_PIDS=()
  rm -rf "$SERVICE_DIR"
}
trap services_teardown EXIT

# service_start <name> <command...>: starts a foreground daemon in the
# background, output to $SERVICE_DIR/<name>.log, and keeps its pid.
service_start() {
  local name=$1
  shift
  "$@" >"$SERVICE_DIR/$name.log" 2>&1 &
  SERVICE_PIDS+=($!)
}

# wait_until <what> <command...>: polls the command every 50 ms for at most
# 10 s.
wait_until() {
  local what=$1 i
  shift
  for i in $(seq 200); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  die "$what did not come up; logs in $SERVICE_DIR"
}

# Starts every scripts/services.d/*.sh in order. Each fragment starts its
# service with service_start and exports what clients need to find it.
services_start_all() {
  local f
  export XDG_RUNTIME_DIR="$SERVICE_DIR/run" XDG_DATA_HOME="$SERVICE_DIR/data"
  export XDG_CONFIG_HOME="$SERVICE_DIR/config" XDG_CACHE_HOME="$SERVICE_DIR/cache"
  export XDG_STATE_HOME="$SERVICE_DIR/state"
  mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
  chmod 700 "$XDG_RUNTIME_DIR"
  for f in "$ROOT"/scripts/services.d/*.sh; do
    [ -f "$f" ] || continue
    # shellcheck disable=SC1090
    source "$f"
  done
}
