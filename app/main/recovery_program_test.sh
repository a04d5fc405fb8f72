#!/usr/bin/env bash
# The real program under a private X server, session bus and keyring,
# signed in to the fake ERP server (a process of its own):
#   - a recording whose program is killed with SIGKILL mid-way is finished at
#     the next start: the stale lock file is removed, one log line names the
#     recording, and it is transcribed and delivered to the ERP server;
#   - the same for a recording killed while its tracks are transcribed
#     (held there by a stand-in model check that waits until released);
#   - the restarted program ends with 0 on "Закрыть";
#   - "Закрыть" while the start-up recovery transcribes a recording (held in
#     its model check): the transcription stops at once, the program ends
#     with 0 and no thread overruns the way out, and the recording is kept
#     and delivered at the next start.
# Models come from TESSARINE_MODELS (stand-ins), so nothing is downloaded.
#
# recovery_program_test.sh <tessarine> <tessarine_fake_erp> <watcher.py> <models dir>
set -euo pipefail
APP=$1 ERP=$2 WATCHER=$3 MODELS=$4
source "$(dirname "${BASH_SOURCE[0]}")/desktop_env.sh"
if [ -z "${PULSE_SERVER:-}" ]; then
  [ "${TESSARINE_REQUIRE_SERVICES:-}" = 1 ] && fail "PULSE_SERVER is not set"
  echo "SKIP: recording needs the private PulseAudio (scripts/test)"
  exit 0
fi
desktop_start "$WATCHER"
mkdir -p "$T/run" "$T/home" "$T/tmp"
chmod 700 "$T/run"
export HOME="$T/home" XDG_RUNTIME_DIR="$T/run" XDG_DATA_HOME="$T/data" \
  XDG_STATE_HOME="$T/state" XDG_CONFIG_HOME="$T/config" XDG_CACHE_HOME="$T/cache" \
  TMPDIR="$T/tmp" NO_AT_BRIDGE=1 GDK_BACKEND=x11 TESSARINE_MODELS="$MODELS"
DATA="$XDG_DATA_HOME/ru.kvartsel.tessarine"
LOCK="$TMPDIR/ru.kvartsel.tessarine.recording"

# An unlocked keyring on this bus, for the program's tokens.
printf '%s' "tessarine-test-$$" >"$T/keyring-password"
gnome-keyring-daemon --foreground --unlock --components=secrets \
  <"$T/keyring-password" >"$T/keyring.log" 2>&1 &
PIDS+=($!)
until_ok 20 "the keyring did not start" has_owner org.freedesktop.secrets

# The ERP server, with the program's tokens for it in the keyring.
"$ERP" --token program-token --keyring-service ru.kvartsel.tessarine \
  >"$T/erp.out" 2>"$T/erp.log" &
PIDS+=($!)
until_ok 20 "the fake ERP server did not start" test -s "$T/erp.out"
BASE=$(head -n1 "$T/erp.out")
mkdir -p "$DATA"
printf '{"base_url": "%s", "account_name": "", "client_id": "cid"}' "$BASE" \
  >"$DATA/settings.json"

# start_app <log> [program]: starts the program (default $APP) and finds its
# tray item and menu (SVC, OBJ, MENU); a bus name of an earlier run is not
# taken.
start_app() {
  local old=${SVC:-none}
  "${2:-$APP}" >"$T/$1" 2>&1 &
  APP_PID=$!
  PIDS+=($APP_PID)
  new_item() { [ -n "$(item)" ] && [ "$(item | cut -d/ -f1)" != "$old" ]; }
  until_ok 30 "the tray item was not registered" new_item
  ITEM=$(item)
  SVC=${ITEM%%/*}
  OBJ=/${ITEM#*/}
  MENU=$(gdbus call --session --dest "$SVC" --object-path "$OBJ" \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu |
    grep -o "/[^']*")
  until_ok 20 "the tray menu was not built" menu_id 'Закрыть'
}

# The size of the biggest track file and the samples its header counts.
track() { find "$DATA/recordings" -name '*.wav' -printf '%s %p\n' 2>/dev/null | sort -n | tail -n1 | cut -d' ' -f2; }
header_samples() { echo $(($(od -An -t u4 -j 40 -N 4 "$1") / 4)); }
recorded() {
  local f
  f=$(track)
  [ -n "$f" ] && [ "$(stat -c %s "$f")" -gt $((44 + 3 * 16000 * 4)) ]
}

# --- a recording killed with SIGKILL after 3 s of audio
start_app app-killed.log
click "$(menu_id 'Начать запись')"
until_ok 30 "the recording did not start" menu_id 'Остановить запись'
until_ok 30 "no audio reached the disk" recorded
kill -9 "$APP_PID"
wait "$APP_PID" 2>/dev/null || true
WAV=$(track)
REC=$(dirname "$WAV")
UUID=$(basename "$REC")
[ -f "$LOCK" ] || fail "the killed recording left no lock file"
[ ! -f "$REC/report.json" ] || fail "the killed recording has a report already"
on_disk=$((($(stat -c %s "$WAV") - 44) / 4))
[ "$(header_samples "$WAV")" -lt "$on_disk" ] ||
  fail "the killed recording's header already counts every sample"

# --- the next start finishes, transcribes and delivers it
start_app app-restarted.log
delivered() { grep -q "^tool meeting_finish" "$T/erp.out"; }
until_ok 120 "the recovered recording was not delivered" delivered
grep -q "^tool meeting_open .*$UUID" "$T/erp.out" ||
  fail "the delivered meeting is not the killed recording: $(cat "$T/erp.out")"
grep -q "^tool meeting_put_part" "$T/erp.out" || fail "no transcript was delivered"
[ "$(grep -c "recovered interrupted recording $UUID" "$T/app-restarted.log")" -eq 1 ] ||
  fail "no single log line for the recovered recording"
[ ! -e "$REC" ] || fail "the recovered recording's folder is left: $(ls "$REC")"
[ ! -e "$LOCK" ] || fail "the stale lock file is left"

# quit_app: "Закрыть", and the program must end with 0.
quit_app() {
  local rc
  click "$(menu_id 'Закрыть')"
  set +e
  for _ in $(seq 300); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
  wait "$APP_PID"
  rc=$?
  set -e
  [ "$rc" -eq 0 ] || fail "quit ended with $rc"
}
quit_app
echo "ok: a killed recording was finished, transcribed and delivered at the next start"

# --- a recording killed while its tracks are transcribed: a copy of the
# program whose model-check helper waits on a pipe nobody writes, which holds
# the transcription until the kill.
mkdir -p "$T/slow"
cp "$APP" "$T/slow/tessarine"
HOLD="$T/hold"
mkfifo "$HOLD"
printf '#!/bin/sh\nread -r _ <"%s"\nexit 1\n' "$HOLD" >"$T/slow/tessarine-model-check"
chmod +x "$T/slow/tessarine-model-check"
start_app app-transcribing.log "$T/slow/tessarine"
click "$(menu_id 'Начать запись')"
until_ok 30 "the second recording did not start" menu_id 'Остановить запись'
until_ok 30 "no audio reached the disk the second time" recorded
WAV2=$(track)
REC2=$(dirname "$WAV2")
UUID2=$(basename "$REC2")
click "$(menu_id 'Остановить запись')"
stopped() { grep -q "stop recording: done" "$T/app-transcribing.log"; }
until_ok 60 "the second recording was not stopped" stopped
kill -9 "$APP_PID"
wait "$APP_PID" 2>/dev/null || true
# The model check waiting on the pipe is let go (it fails and ends).
timeout 10 sh -c ': >"$1"' _ "$HOLD" || true
[ -f "$REC2/session.json" ] || fail "the stop did not finish before the kill"
[ ! -f "$REC2/report.json" ] || fail "the transcribed recording has a report already"
[ "$(header_samples "$WAV2")" -eq $((($(stat -c %s "$WAV2") - 44) / 4)) ] ||
  fail "the stopped recording's header is not finished"

start_app app-restarted2.log
delivered_twice() { [ "$(grep -c "^tool meeting_finish" "$T/erp.out")" -ge 2 ]; }
until_ok 120 "the recording killed in transcription was not delivered" delivered_twice
grep -q "^tool meeting_open .*$UUID2" "$T/erp.out" ||
  fail "the second delivered meeting is not the killed one: $(cat "$T/erp.out")"
[ "$(grep -c "recovered interrupted recording $UUID2" "$T/app-restarted2.log")" -eq 1 ] ||
  fail "no single log line for the recording killed in transcription"
[ ! -e "$REC2" ] || fail "the recovered recording's folder is left: $(ls "$REC2")"
quit_app
echo "ok: a recording killed during its transcription was delivered at the next start"

# --- "Закрыть" while the start-up recovery transcribes three minutes of talk,
# as a killed recording leaves them (its session open, its track's header
# not finished). The transcription is held in its first step, the model
# check, by a copy of the program whose helper waits on the pipe; the quit
# must end that step at once.
UUID3=3c1d2e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f
REC3="$DATA/recordings/$UUID3"
mkdir -p "$REC3"
python3 - "$(dirname "$MODELS")/clips/two_voices.wav" "$REC3/mic.wav" "$DATA/queue.sqlite" "$UUID3" <<'PY'
import array, sqlite3, struct, sys, wave
clip, out, queue, uuid = sys.argv[1:5]
with wave.open(clip) as w:
    pcm = array.array("h", w.readframes(w.getnframes()))
one = array.array("f", (s / 32768.0 for s in pcm)).tobytes()
with open(out, "wb") as f:
    # The recorder's format, with the header of a file never finished.
    f.write(b"RIFF" + struct.pack("<I", 36) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 3, 1, 16000, 64000, 4, 32) +
            b"data" + struct.pack("<I", 0))
    for _ in range(3 * 60 * 16000 // len(pcm) + 1):
        f.write(one)
db = sqlite3.connect(queue)
db.execute("INSERT INTO sessions (client_uuid, title, source, started_at_ms)"
           " VALUES (?, 'Долгая встреча', 'macos', 1)", (uuid,))
db.commit()
PY
mkdir -p "$T/held"
cp "$APP" "$T/held/tessarine"
printf '#!/bin/sh\necho $$ >"%s"\nread -r _ <"%s"\nexit 1\n' "$T/check.pid" "$HOLD" \
  >"$T/held/tessarine-model-check"
chmod +x "$T/held/tessarine-model-check"
start_app app-quit-recovery.log "$T/held/tessarine"
until_ok 60 "the long recording's transcription did not begin" test -s "$T/check.pid"
CHECK=$(cat "$T/check.pid")
quit_app
if kill -0 "$CHECK" 2>/dev/null; then
  timeout 10 sh -c ': >"$1"' _ "$HOLD" || true  # let it go before failing
  fail "the model check under way was left running"
fi
grep -q "interrupted recording $UUID3: left for the next start" "$T/app-quit-recovery.log" ||
  fail "the transcription under way was not stopped by the quit"
! grep -q "did not stop within" "$T/app-quit-recovery.log" ||
  fail "a thread overran the way out: $(grep "did not stop within" "$T/app-quit-recovery.log")"
! grep -q "cannot create the speech engine" "$T/app-quit-recovery.log" ||
  fail "the stopped model check was taken as a verdict on the models"
[ -f "$REC3/mic.wav" ] && [ -f "$REC3/report.json" ] ||
  fail "the interrupted recording was not kept: $(ls "$REC3")"

start_app app-restarted3.log
delivered_thrice() { [ "$(grep -c "^tool meeting_finish" "$T/erp.out")" -ge 3 ]; }
until_ok 240 "the recording interrupted by the quit was not delivered" delivered_thrice
grep -q "^tool meeting_open .*$UUID3" "$T/erp.out" ||
  fail "the third delivered meeting is not the interrupted one: $(cat "$T/erp.out")"
[ ! -e "$REC3" ] || fail "the recovered recording's folder is left: $(ls "$REC3")"
quit_app
echo "ok: a quit during the start-up recovery kept the recording for the next start"
