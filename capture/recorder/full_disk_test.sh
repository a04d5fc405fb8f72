#!/usr/bin/env bash
# Runs a full-disk test on a small tmpfs mounted in a private mount namespace
# (needs root, as in CI; skipped elsewhere unless services are required).
# The test finds the mount in TESS_SMALL_DISK.
#   full_disk_test.sh <test binary> [gtest filter] [size]
# Without a filter: the recorder's full-disk case on 256 KiB.
set -euo pipefail
BIN=$1
FILTER=${2:-RecorderTest.FullDiskIsNoticedAndWhatWasWrittenStays}
SIZE=${3:-256k}
if ! unshare -m true 2>/dev/null; then
  [ "${TESSARINE_REQUIRE_SERVICES:-}" = 1 ] && [ "$(id -u)" = 0 ] &&
    { echo "FAIL: unshare -m is refused" >&2; exit 1; }
  echo "SKIP: no private mount namespace (not root)"
  exit 0
fi
DISK=$(mktemp -d -t tessarine-small-disk.XXXXXX)
trap 'rmdir "$DISK"' EXIT
unshare -m sh -c '
  mount -t tmpfs -o size="$3" tmpfs "$1" || exit 1
  TESS_SMALL_DISK="$1" exec "$2" --gtest_filter="$4"
' _ "$DISK" "$BIN" "$SIZE" "$FILTER"
