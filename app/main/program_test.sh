#!/usr/bin/env bash
# The real program under a private X server (Xvfb) and a private D-Bus
# session with a test StatusNotifierWatcher:
#   - it starts hidden and registers its tray item, ignoring GTK's own
#     options on its command line;
#   - the tray menu read over D-Bus (dbusmenu) has its three items;
#   - a second launch exits 0 and shows the window, which the page fills;
#   - a screenshot of the window is kept for a person to look at;
#   - with the private PulseAudio: "toggle" starts a recording (the item
#     reads "Остановить запись" and the page shows it); SIGTERM then stops it
#     like "Закрыть": exit 0 within 10 s, both WAV files finished
#     (their headers match the samples on disk and the report), report.json
#     kept for the next start, the recording lock file gone;
#   - "toggle" and "Закрыть" in one menu event group, so the quit comes while
#     the start still runs: the start is finished, then stopped through the
#     normal stop path, and kept like the one above; exit 0;
#   - "Закрыть" while call detection's record prompt is open (a stand-in
#     zenity): the prompt is closed and no thread overruns the way out;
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
items() {
  gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
    RegisteredStatusNotifierItems | grep -o "':[0-9.]*/[^']*'" | tr -d "'"
}
# The item of the latest launch: one that was not registered before it (this
# launcher's own choice over the shared helper's newest item).
OLD_ITEMS=""
item() { items | grep -vxF -e "${OLD_ITEMS:-none}" | head -n1; }
has_item() { [ -n "$(item)" ]; }
# launch <log file> [arguments...]: starts the program and waits for its tray
# item; sets APP_PID, SVC, OBJ, MENU and props.
launch() {
  local log=$1
  shift
  OLD_ITEMS=$(items || true)
  "$APP" "$@" >"$log" 2>&1 &
  APP_PID=$!
  PIDS+=($APP_PID)
  until_ok 30 "the tray item was not registered" has_item
  ITEM=$(item)
  SVC=${ITEM%%/*}
  OBJ=/${ITEM#*/}
  props=$(gdbus call --session --dest "$SVC" --object-path "$OBJ" \
    --method org.freedesktop.DBus.Properties.GetAll org.kde.StatusNotifierItem)
  MENU=$(echo "$props" | grep -o "'Menu': <objectpath '[^']*'>" | grep -o "/[^']*")
}
# Started with GTK's own options: they are ordinary arguments and ignored (GTK
# acting on them would open another display and fail, load a module, or abort
# on the module's warning).
launch "$T/app.log" --display=:4242 --gtk-module=tessarine-no-such-module --g-fatal-warnings
! grep -q "tessarine-no-such-module" "$T/app.log" || fail "GTK acted on --gtk-module"
echo "$props" | grep -q "'Title': <'Кварцель Помощник'>" || fail "tray title: $props"
echo "$props" | grep -q "'IconName': <'tessarine-tray-idle'>" || fail "tray image: $props"
# The items under the root (id 0), in menu order.
labels=$(layout | grep -o "([0-9]*, {'label': <'[^']*'>" | grep -v "^(0," |
  sed "s/.*'label': <'\(.*\)'>/\1/" | tr '\n' '|')
[ "$labels" = "Начать запись|Открыть окно|Закрыть|" ] || fail "tray menu: $labels"

# ended_within <tenths of a second> <what>: waits that long for the program
# to end and fails unless it ended with 0 in time.
ended_within() {
  local rc
  set +e
  for _ in $(seq "$1"); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$APP_PID" 2>/dev/null; then
    set -e
    fail "$2: the program did not end within $(($1 / 10)) s"
  fi
  wait "$APP_PID"
  rc=$?
  set -e
  [ "$rc" -eq 0 ] || fail "$2 ended with $rc"
}
# quit_app <tenths of a second>: clicks "Закрыть" and waits for the end.
quit_app() {
  click "$(menu_id 'Закрыть')"
  ended_within "$1" "quit"
}

# check_left_recording <dir>: a recording stopped by the way out and kept
# for the next start: report.json, and each track it names finished on disk
# (RIFF and data sizes match the file, the samples match the report).
check_left_recording() {
  [ -f "$1/report.json" ] || fail "no report.json in $1"
  python3 - "$1" <<'PY' || fail "the tracks in $1 are not finished"
import json, os, struct, sys
d = sys.argv[1]
report = json.load(open(os.path.join(d, "report.json")))
tracks = [t for t in (report.get("mic"), report.get("system")) if t]
assert tracks, "the report names no track"
for t in tracks:
    b = open(os.path.join(d, t["file"]), "rb").read()
    assert b[:4] == b"RIFF" and b[8:12] == b"WAVE", t["file"] + ": not a WAV"
    riff = struct.unpack("<I", b[4:8])[0]
    assert riff == len(b) - 8, f"{t['file']}: RIFF size {riff}, file {len(b)}"
    i, align = 12, 0
    while b[i:i + 4] != b"data":
        if b[i:i + 4] == b"fmt ":
            align = struct.unpack("<H", b[i + 20:i + 22])[0]
        i += 8 + struct.unpack("<I", b[i + 4:i + 8])[0]
    size = struct.unpack("<I", b[i + 4:i + 8])[0]
    assert size == len(b) - i - 8, f"{t['file']}: data size {size}, on disk {len(b) - i - 8}"
    assert align and size % align == 0, f"{t['file']}: data size {size}, block {align}"
    assert size // align == t["samples"], f"{t['file']}: {size // align} samples, report {t['samples']}"
PY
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

  # SIGTERM while recording: the same way out as "Закрыть".
  LOCK=${TMPDIR:-$XDG_RUNTIME_DIR}/ru.kvartsel.tessarine.recording
  [ -f "$LOCK" ] || fail "no recording lock file at $LOCK"
  REC_DIR=$(dirname "$(find "$XDG_DATA_HOME" -name 'system.wav' | head -n1)")
  [ -d "$REC_DIR" ] || fail "no recording directory"
  # Some audio on disk before the signal.
  has_audio() { [ "$(stat -c %s "$REC_DIR/system.wav")" -gt 32044 ]; }
  until_ok 30 "no audio reached system.wav" has_audio
  began=$(date +%s%N)
  kill -TERM "$APP_PID"
  ended_within 100 "SIGTERM"
  took=$((($(date +%s%N) - began) / 1000000))
  echo "SIGTERM to exit: $took ms"
  grep -q "signal 15: quitting" "$T/app.log" || fail "the signal was not taken as a quit"
  grep -q "stop recording: done" "$T/app.log" || fail "SIGTERM did not stop the recording"
  check_left_recording "$REC_DIR"
  [ ! -e "$LOCK" ] || fail "the recording lock file was left behind"
  echo "ok: SIGTERM stopped the recording and kept it for the next start"

  # "Закрыть" while the start runs: both clicks in one menu event group, so
  # that the program handles the quit right after it began the start.
  # The recordings on disk before this launch: the launch may process and
  # remove the one left by the signal at any moment, so the new recording is
  # told by its folder, not by a count.
  before=$(find "$XDG_DATA_HOME" -name 'system.wav' | sort)
  launch "$T/app-quit-start.log"
  gdbus call --session --dest "$SVC" --object-path "$MENU" \
    --method com.canonical.dbusmenu.EventGroup -- \
    "[($(menu_id 'Начать запись'), 'clicked', <''>, uint32 0), ($(menu_id 'Закрыть'), 'clicked', <''>, uint32 0)]" \
    >/dev/null 2>&1 || true
  ended_within 900 "quit during a start"
  grep -q "start recording: done" "$T/app-quit-start.log" ||
    fail "the start was not finished before the exit"
  grep -q "stop recording: done" "$T/app-quit-start.log" ||
    fail "the started recording was not stopped before the exit"
  added=$(comm -13 <(echo "$before") <(find "$XDG_DATA_HOME" -name 'system.wav' | sort))
  [ -n "$added" ] && [ "$(echo "$added" | wc -l)" -eq 1 ] ||
    fail "no new recording was kept"
  NEW_DIR=$(dirname "$added")
  check_left_recording "$NEW_DIR"
  [ ! -e "$LOCK" ] || fail "the recording lock file was left behind after quit"
  first=$(grep -o "exit: stopping the background work\|start recording: done" \
    "$T/app-quit-start.log" | head -n1)
  [ "$first" = "exit: stopping the background work" ] ||
    fail "the start had ended before the quit: the case was not tested"
  echo "ok: quit during a start: the start was finished, then stopped"

  # "Закрыть" while the call prompt is open: a Zoom client records from the
  # microphone, the program asks (mode "ask") through a stand-in zenity that
  # stays until it is killed, and the quit closes the prompt and ends like
  # any other, with no thread left behind.
  mkdir -p "$T/bin"
  printf '#!/bin/sh\necho $$ >"%s.tmp"\nmv "%s.tmp" "%s"\nexec sleep 600\n' \
    "$T/prompt.pid" "$T/prompt.pid" "$T/prompt.pid" >"$T/bin/zenity"
  chmod +x "$T/bin/zenity"
  PULSE_PROP=application.id=us.zoom.xos parec -d fakemic /dev/null &
  CALL_PID=$!
  PIDS+=($CALL_PID)
  SAVED_PATH=$PATH
  export PATH="$T/bin:$PATH"
  launch "$T/app-prompt.log"
  export PATH=$SAVED_PATH
  until_ok 60 "the call prompt was not shown" test -s "$T/prompt.pid"
  PROMPT=$(cat "$T/prompt.pid")
  kill -0 "$PROMPT" || fail "the call prompt ended by itself"
  grep -q "detect: call in Zoom" "$T/app-prompt.log" || fail "the call was not seen"
  quit_app 300
  ! kill -0 "$PROMPT" 2>/dev/null || fail "the call prompt was left open after the quit"
  ! grep -q "did not stop within" "$T/app-prompt.log" ||
    fail "a thread overran the way out: $(grep "did not stop within" "$T/app-prompt.log")"
  kill "$CALL_PID" 2>/dev/null || true
  echo "ok: quit with the call prompt open: the prompt was closed"
  exit 0
fi

# --- "quit" ends the program with 0
quit_app 300
echo "ok"
