#!/usr/bin/env bash
# The page's cost in a shown window: CPU time of the window's process, its
# web processes and the X server (a private Xvfb, software rendering) over
# 30 s a state (TESSARINE_PAGE_BENCH_SECONDS), for the page's skeleton
# without its script (the baseline), the same with only its clock advancing
# (what one change of the window a second costs) and the program's page in
# each state it can be in, each against the baseline measured in the same
# run; then the page in a window that was never shown, idle and while
# recording. Targets: at most 2 % of a core in every shown state, idle at
# most 0.5 % above the baseline. Besides CPU time, counts that a busy
# machine does not change: bridge calls, garbage-collector threads started
# and wake-ups of the web processes. Arguments are ignored (scripts/bench
# passes Google Benchmark's to every benchmark).
set -euo pipefail
SOURCE=@PROJECT_SOURCE_DIR@
SECONDS_EACH=${TESSARINE_PAGE_BENCH_SECONDS:-30}
# TESSARINE_PAGE_BENCH_STATES picks states (the baseline always runs).
read -r -a STATES <<<"static ${TESSARINE_PAGE_BENCH_STATES:-clock idle recording missing downloading error transcript settings hidden-idle hidden-recording}"

T=$(mktemp -d -t tessarine-page-bench.XXXXXX)
XVFB=
cleanup() {
  if [ -n "$XVFB" ]; then
    kill "$XVFB" 2>/dev/null || true
    wait "$XVFB" 2>/dev/null || true
  fi
  rm -rf "$T"
}
trap cleanup EXIT

exec 3>"$T/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$T/xvfb.log" 2>&1 &
XVFB=$!
exec 3>&-
for _ in $(seq 100); do
  [ -s "$T/display" ] && break
  sleep 0.1
done
[ -s "$T/display" ] || { cat "$T/xvfb.log" >&2; echo "page bench: Xvfb did not start" >&2; exit 1; }

export DISPLAY=":$(head -n1 "$T/display")" NO_AT_BRIDGE=1 GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1
for state in "${STATES[@]}"; do
  /usr/bin/python3 "$SOURCE/bench/ui/page_cpu.py" "$state" "$SECONDS_EACH" "$SOURCE/ui" "$XVFB" \
    2> >(grep -v -i "a11y\|dbus" >&2) || exit 1
done | /usr/bin/python3 "$SOURCE/bench/ui/page_cpu.py" summary
