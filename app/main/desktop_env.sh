# A private desktop for the real program: an X server (Xvfb) on a free
# display, a session bus and a test StatusNotifierWatcher, each stopped by
# its process id, newest first, when the calling script exits.
# Sourced, never run. Sets T (a temporary folder), PIDS, XVFB_PID, BUS_PID,
# WATCHER_PID, DISPLAY and DBUS_SESSION_BUS_ADDRESS; defines fail, until_ok,
# gdbus, has_owner, session_bus_conf, watcher_start, watcher_stop and the tray
# helpers (item, has_item, layout, menu_id, click; the menu ones use SVC and
# MENU of the caller).

source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/session_bus.sh"

T=$(mktemp -d -t tessarine-desktop.XXXXXX)
PIDS=()
teardown() {
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill "${PIDS[$i]}" 2>/dev/null || true; done
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do wait "${PIDS[$i]}" 2>/dev/null || true; done
  rm -rf "$T"
}
trap teardown EXIT

# Prints every program log under $T (app*.log, in folders of their own too)
# and the watcher's log.
fail() {
  local f
  echo "FAIL: $*" >&2
  while read -r f; do
    echo "--- program log ${f#"$T"/}" >&2
    cat "$f" >&2 || true
  done < <(find "$T" -name 'app*.log' -type f 2>/dev/null | sort)
  echo "--- watcher log" >&2
  cat "$T/watcher.log" >&2 2>/dev/null || true
  exit 1
}

# gdbus with a limit: a call never hangs the caller.
gdbus() { timeout 10 /usr/bin/gdbus "$@"; }

# until_ok <seconds> <what> <command...>: polls every 100 ms; fails with
# <what> when the command has not succeeded in time.
until_ok() {
  local limit=$1 what=$2 i
  shift 2
  for ((i = 0; i < limit * 10; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "$what"
}

has_owner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" | grep -q true
}

# watcher_start <watcher.py> [its arguments...]: a test StatusNotifierWatcher
# (log appended to $T/watcher.log); sets WATCHER_PID.
watcher_start() {
  /usr/bin/python3 "$@" >>"$T/watcher.log" 2>&1 &
  WATCHER_PID=$!
  PIDS+=($WATCHER_PID)
  until_ok 10 "the watcher did not start" has_owner org.kde.StatusNotifierWatcher
}
# watcher_stop: ends the watcher and waits until its bus name is free.
watcher_stop() {
  kill "$WATCHER_PID" 2>/dev/null || true
  wait "$WATCHER_PID" 2>/dev/null || true
  until_ok 10 "the watcher's name stayed taken" eval '! has_owner org.kde.StatusNotifierWatcher'
}

# desktop_start [watcher.py]: the X server, the session bus and, when given,
# the watcher.
desktop_start() {
  exec 3>"$T/display"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$T/xvfb.log" 2>&1 &
  XVFB_PID=$!
  PIDS+=($XVFB_PID)
  exec 3>&-
  until_ok 10 "Xvfb did not start" test -s "$T/display"
  export DISPLAY=":$(head -n1 "$T/display")"

  session_bus_conf "$T/bus" >"$T/bus.conf"
  dbus-daemon --nofork --config-file="$T/bus.conf" >"$T/bus.log" 2>&1 &
  BUS_PID=$!
  PIDS+=($BUS_PID)
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$T/bus"
  until_ok 10 "the session bus did not start" test -S "$T/bus"
  if [ $# -gt 0 ]; then watcher_start "$1"; fi
}

# The newest registered tray item as "<bus name>/<object path>" (the
# watcher keeps the items of programs that ended).
item() {
  gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
    RegisteredStatusNotifierItems | grep -o "':[0-9.]*/[^']*'" | tail -n1 | tr -d "'"
}
has_item() { [ -n "$(item)" ]; }
layout() {
  gdbus call --session --dest "$SVC" --object-path "$MENU" \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '["label"]'
}
menu_id() {  # the dbusmenu id of the item labelled $1
  layout | grep -o "([0-9]*, {'label': <'$1'>" | grep -o '^([0-9]*' | tr -d '('
}
click() {  # the reply may be lost when the click ends the program
  gdbus call --session --dest "$SVC" --object-path "$MENU" \
    --method com.canonical.dbusmenu.Event -- "$1" clicked '<"">' 0 >/dev/null 2>&1 || true
}
