#!/usr/bin/env bash
# The real program's tray item, under a private X server (Xvfb) and a private
# D-Bus session with the test StatusNotifierWatcher:
#   - a watcher that starts after the program: the item is registered with it
#     and the program logs that it checked it;
#   - a restarted watcher that loses the program's registration: the program
#     finds its item missing, registers it again and logs it;
#   - up to LAUNCHES launches in a row under CPU load (stress-ng on every
#     core), each with the folders the previous one left, as a desktop user's
#     stay, until BUDGET_S seconds have passed (at least MIN_LAUNCHES, so
#     that a slow machine still makes enough of them): every launch registers
#     its item with the watcher, the item answers on the bus, and the page
#     loads. A start whose indicator lost its registration (the library's
#     GLib-GIO critical, a few in a hundred) must be mended by the program,
#     and is counted.
# Models come from TESSARINE_MODELS (stand-ins), so nothing is downloaded.
#
# tray_program_test.sh <tessarine binary> <watcher.py> <models dir>
#   [launches (30)] [budget in seconds (100)] [min launches (10)]
set -euo pipefail
APP=$1 WATCHER=$2 MODELS=$3 LAUNCHES=${4:-30} BUDGET_S=${5:-100} MIN_LAUNCHES=${6:-10}
source "$(dirname "${BASH_SOURCE[0]}")/desktop_env.sh"
desktop_start  # the watcher comes later
: >>"$T/watcher.log"
D=$T/app
mkdir -p "$D/run"
chmod 700 "$D/run"

# start_app: the program with its folders under $D, its log in $D/app.log;
# sets APP_PID and SEEN (the watcher's log lines before it).
start_app() {
  SEEN=$(wc -l <"$T/watcher.log")
  env HOME="$D" XDG_RUNTIME_DIR="$D/run" XDG_DATA_HOME="$D/data" XDG_STATE_HOME="$D/state" \
    XDG_CONFIG_HOME="$D/config" XDG_CACHE_HOME="$D/cache" NO_AT_BRIDGE=1 GDK_BACKEND=x11 \
    TESSARINE_MODELS="$MODELS" "$APP" >"$D/app.log" 2>&1 &
  APP_PID=$!
  PIDS+=($APP_PID)
}
# stop_app: SIGTERM, which must end the program with 0 within 30 s.
stop_app() {
  local rc=0
  kill -TERM "$APP_PID"
  until_ok 30 "the program did not end after SIGTERM" eval "! kill -0 $APP_PID"
  wait "$APP_PID" || rc=$?
  [ "$rc" -eq 0 ] || fail "the program ended with $rc"
}

# has_app_item: since the launch, the watcher registered an item whose bus
# connection belongs to the running program, lists it among its
# RegisteredStatusNotifierItems, and the item answers with its id. (The
# watcher's log names each registration, so that the bus is asked only about
# new ones.)
has_app_item() {
  local item svc pid
  for item in $(tail -n +"$((SEEN + 1))" "$T/watcher.log" | sed -n 's/^registered //p'); do
    svc=${item%%/*}
    pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID "$svc" 2>/dev/null |
      grep -o '[0-9][0-9]*' | tail -n1)
    [ "$pid" = "$APP_PID" ] || continue
    gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
      --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
      RegisteredStatusNotifierItems | grep -qF "'$item'" || continue
    gdbus call --session --dest "$svc" --object-path "/${item#*/}" \
      --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Id |
      grep -q "'tessarine'" && return 0
  done
  return 1
}
page_loaded() { grep -q 'page loaded' "$D/app.log"; }
logged() { grep -q "$1" "$D/app.log"; }

# --- a watcher that starts after the program
start_app
until_ok 60 "the page was not loaded" page_loaded
! has_owner org.kde.StatusNotifierWatcher || fail "a watcher is already there"
until_ok 20 "the program did not log the missing watcher" logged "no StatusNotifierWatcher on the session bus"
watcher_start "$WATCHER"
until_ok 20 "the item was not registered with a watcher that started later" has_app_item
until_ok 10 "the program did not log the watcher's arrival" logged "StatusNotifierWatcher .* took the session bus name"
until_ok 10 "the program did not check its item" logged "registered with the StatusNotifierWatcher"
echo "ok: a watcher that started later lists the item"

# --- a restarted watcher that loses the registration the indicator makes
watcher_stop
until_ok 10 "the program did not log the watcher's leaving" logged "StatusNotifierWatcher left the session bus"
SEEN=$(wc -l <"$T/watcher.log")
watcher_start "$WATCHER" --lose-first 1
until_ok 10 "the watcher was not asked to register the item" grep -q '^lost' "$T/watcher.log"
until_ok 20 "the lost item was not registered again" has_app_item
logged "registering it again (attempt 1 of" || fail "the program did not log the new registration"
until_ok 10 "the program did not confirm the new registration" logged "after registering it again"
stop_app
echo "ok: a lost registration is made again"

# --- launches in a row with kept folders, under load
stress-ng --cpu "$(nproc)" --timeout 600s >/dev/null 2>&1 &
PIDS+=($!)
lost=0 mended=0 made=0
began=$(date +%s)
for i in $(seq "$LAUNCHES"); do
  if [ "$i" -gt "$MIN_LAUNCHES" ] && [ $(($(date +%s) - began)) -ge "$BUDGET_S" ]; then break; fi
  start_app
  until_ok 30 "launch $i: the tray item was not registered" has_app_item
  until_ok 60 "launch $i: the page was not loaded" page_loaded
  ! logged "still not registered" || fail "launch $i: the program gave up its item"
  if logged "G_IS_DBUS_CONNECTION"; then lost=$((lost + 1)); fi
  if logged "registering it again"; then mended=$((mended + 1)); fi
  stop_app
  made=$i
done
echo "ok: $made launches with kept folders under load in $(($(date +%s) - began)) s:" \
  "every one registered its item; the indicator lost the registration in $lost," \
  "the program registered it again in $mended"
