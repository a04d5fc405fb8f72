#!/usr/bin/env bash
# The page's cost in the web process: CPU time of a hidden WebKitGTK view's
# web process over 60 s (TESSARINE_PAGE_BENCH_SECONDS), for a static page
# (the baseline), the program's page while idle and while recording, each
# against the baseline measured in the same run. Target: under 0.2 % of one
# core above the static page. Arguments are ignored (scripts/bench passes
# Google Benchmark's to every benchmark).
set -euo pipefail
SOURCE=@PROJECT_SOURCE_DIR@
SECONDS_EACH=${TESSARINE_PAGE_BENCH_SECONDS:-60}
export NO_AT_BRIDGE=1 GDK_BACKEND=x11

xvfb-run -a bash -c '
  for mode in static idle recording; do
    /usr/bin/python3 "$0/bench/ui/page_cpu.py" "$mode" "$1" "$0/ui" 2> >(grep -v -i "a11y\|dbus" >&2) || exit 1
  done' "$SOURCE" "$SECONDS_EACH" | /usr/bin/python3 "$SOURCE/bench/ui/page_cpu.py" summary
