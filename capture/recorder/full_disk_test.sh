#!/usr/bin/env bash
# Runs the recorder's full-disk test on a 256 KiB tmpfs mounted in a private
# mount namespace (needs root, as in CI; skipped elsewhere unless services
# are required).
#   full_disk_test.sh <recorder_test binary>
set -euo pipefail
BIN=$1
if ! unshare -m true 2>/dev/null; then
  [ "${TESSARINE_REQUIRE_SERVICES:-}" = 1 ] && [ "$(id -u)" = 0 ] &&
    { echo "FAIL: unshare -m is refused" >&2; exit 1; }
  echo "SKIP: no private mount namespace (not root)"
  exit 0
fi
DISK=$(mktemp -d -t tessarine-small-disk.XXXXXX)
trap 'rmdir "$DISK"' EXIT
unshare -m sh -c '
  mount -t tmpfs -o size=256k tmpfs "$1" || exit 1
  TESS_SMALL_DISK="$1" exec "$2" --gtest_filter=RecorderTest.FullDiskIsNoticedAndWhatWasWrittenStays
' _ "$DISK" "$BIN"
