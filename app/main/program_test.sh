#!/usr/bin/env bash
# The real program under a private X server (Xvfb) and a private D-Bus
# session with a test StatusNotifierWatcher:
#   - it starts hidden and registers its tray item;
#   - the tray menu read over D-Bus (dbusmenu) has its three items;
#   - a second launch exits 0 and shows the window, which the page fills;
#   - a screenshot of the window is kept for a person to look at;
#   - with the private PulseAudio: "toggle" starts a recording (the item
#     reads "Остановить запись" and the page shows it), then "quit" stops it
#     through the normal stop path and the program exits 0;
#   - a data directory that cannot be created ends the start with 101.
# Models come from TESSARINE_MODELS (stand-ins), so nothing is downloaded.
#
# program_test.sh <tessarine binary> <watcher.py> <models dir> <output dir>
set -euo pipefail
APP=$1 WATCHER=$2 MODELS=$3 OUT=$4
source "$(dirname "${BASH_SOURCE[0]}")/desktop_env.sh"
desktop_start "$WATCHER"
mkdir -p "$T/run" "$T/home"
chmod 700 "$T/run"
export HOME="$T/home" XDG_RUNTIME_DIR="$T/run" XDG_DATA_HOME="$T/data" \
  XDG_STATE_HOME="$T/state" XDG_CONFIG_HOME="$T/config" XDG_CACHE_HOME="$T/cache" \
  NO_AT_BRIDGE=1 GDK_BACKEND=x11 TESSARINE_MODELS="$MODELS"

# --- a data directory that cannot be created: 101 with the error logged
touch "$T/blocker"
set +e
XDG_DATA_HOME="$T/blocker/data" XDG_RUNTIME_DIR="$T/run-unused" timeout 60 "$APP" >"$T/app-nodata.log" 2>&1
rc=$?
set -e
[ "$rc" -eq 101 ] || fail "an uncreatable data directory gave $rc, not 101"
grep -q "PANIC in thread 'main'" "$T/app-nodata.log" || fail "no panic record for the data directory"
grep -q "blocker" "$T/app-nodata.log" || fail "the panic record does not name the directory"

# --- the running instance
"$APP" >"$T/app.log" 2>&1 &
APP_PID=$!
PIDS+=($APP_PID)
until_ok 30 "the tray item was not registered" has_item
ITEM=$(item)
SVC=${ITEM%%/*}
OBJ=/${ITEM#*/}
props=$(gdbus call --session --dest "$SVC" --object-path "$OBJ" \
  --method org.freedesktop.DBus.Properties.GetAll org.kde.StatusNotifierItem)
echo "$props" | grep -q "'Title': <'Кварцель Помощник'>" || fail "tray title: $props"
echo "$props" | grep -q "'IconName': <'tessarine-tray-idle'>" || fail "tray image: $props"
MENU=$(echo "$props" | grep -o "'Menu': <objectpath '[^']*'>" | grep -o "/[^']*")
# The items under the root (id 0), in menu order.
labels=$(layout | grep -o "([0-9]*, {'label': <'[^']*'>" | grep -v "^(0," |
  sed "s/.*'label': <'\(.*\)'>/\1/" | tr '\n' '|')
[ "$labels" = "Начать запись|Открыть окно|Закрыть|" ] || fail "tray menu: $labels"

# quit_app <tenths of a second>: clicks "Закрыть", gives the program that
# long to end and fails unless it ended with 0.
quit_app() {
  local rc
  click "$(menu_id 'Закрыть')"
  set +e
  for _ in $(seq "$1"); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
  wait "$APP_PID"
  rc=$?
  set -e
  [ "$rc" -eq 0 ] || fail "quit ended with $rc"
}

# Hidden at start: the window exists and is not mapped.
window_state() {
  local id
  id=$(xwininfo -root -tree | grep '"Кварцель Помощник"' | head -n1 | awk '{print $1}')
  [ -n "$id" ] || return 1
  xwininfo -id "$id" | grep 'Map State' | awk '{print $3}'
}
window_made() { [ -n "$(window_state)" ]; }
until_ok 20 "the window was not created" window_made
[ "$(window_state)" = IsUnMapped ] || fail "the window is shown at start: $(window_state)"

# --- a second launch hands over and exits 0; the window comes up
set +e
timeout 30 "$APP" >"$T/app2.log" 2>&1
rc=$?
set -e
[ "$rc" -eq 0 ] || fail "the second launch ended with $rc"
grep -q "handed over to the running instance" "$T/app2.log" || fail "the second launch did not hand over"
window_shown() { [ "$(window_state)" = IsViewable ]; }
until_ok 20 "the window was not shown" window_shown

# --- "--diagnose-audio" anywhere runs the self test, also while an instance
# runs; an argument that only contains it is an ordinary launch.
set +e
timeout 120 "$APP" first --diagnose-audio last >"$T/app-diag.log" 2>&1
rc=$?
set -e
[ "$rc" -eq 0 ] || [ "$rc" -eq 2 ] || fail "the self test ended with $rc"
grep -q "diag: " "$T/app-diag.log" || fail "the self test wrote no lines"
! grep -q "handed over" "$T/app-diag.log" || fail "the self test handed over"
set +e
timeout 30 "$APP" --diagnose-audio=1 >"$T/app-notdiag.log" 2>&1
rc=$?
set -e
[ "$rc" -eq 0 ] && grep -q "handed over" "$T/app-notdiag.log" ||
  fail "--diagnose-audio=1 was not an ordinary launch ($rc)"
geometry=$(xwininfo -id "$(xwininfo -root -tree | grep '"Кварцель Помощник"' | head -n1 | awk '{print $1}')")
echo "$geometry" | grep -q 'Width: 520' || fail "window width: $geometry"
echo "$geometry" | grep -q 'Height: 720' || fail "window height: $geometry"
kill -0 "$APP_PID" || fail "the running instance ended"

# The page fills the window: wait until the shot is no longer blank.
mkdir -p "$OUT"
shot() { import -window root -crop 520x720+0+0 "$1" 2>/dev/null; }
colours() { convert "$1" -format '%k' info: 2>/dev/null || echo 0; }
page_drawn() { shot "$T/shot.png" && [ "$(colours "$T/shot.png")" -gt 20 ]; }
until_ok 30 "the page was not drawn" page_drawn
sleep 1  # let the first status settle before the kept picture
shot "$OUT/program-window.png"

# --- recording from the tray (needs the private PulseAudio)
if [ -z "${PULSE_SERVER:-}" ]; then
  [ "${TESSARINE_REQUIRE_SERVICES:-}" = 1 ] && fail "PULSE_SERVER is not set"
  echo "SKIP: the recording part needs the private PulseAudio (scripts/test)"
else
  shot "$T/before.png"
  click "$(menu_id 'Начать запись')"
  recording_item() { [ -n "$(menu_id 'Остановить запись')" ]; }
  until_ok 30 "toggle did not start a recording" recording_item
  props=$(gdbus call --session --dest "$SVC" --object-path "$OBJ" \
    --method org.freedesktop.DBus.Properties.GetAll org.kde.StatusNotifierItem)
  echo "$props" | grep -q "'IconName': <'tessarine-tray-recording" || fail "recording image: $props"
  echo "$props" | grep -q "'Title': <'Идёт запись встречи'>" || fail "recording tooltip: $props"
  # "state-changed" reaches the page: it redraws into the recording look.
  page_changed() { shot "$T/after.png" && ! compare -metric AE "$T/before.png" "$T/after.png" null: 2>/dev/null; }
  until_ok 10 "the page did not change after the recording started" page_changed
  shot "$OUT/program-window-recording.png"
  # "Закрыть" while recording: the recording is stopped before the exit.
  quit_app 900
  grep -q "stop recording: done" "$T/app.log" || fail "the recording was not stopped before the exit"
  leftover=$(find "$XDG_DATA_HOME" -name 'mic.wav' | head -n1)
  [ -z "$leftover" ] || fail "the recording was not processed: $leftover"
  echo "ok: recorded, stopped and processed before the exit"
  exit 0
fi

# --- "quit" ends the program with 0
quit_app 300
echo "ok"
