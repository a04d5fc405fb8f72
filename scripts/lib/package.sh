# The Debian package: building it with CPack, checking it with lintian, and
# running the real-program test on the program unpacked from it. Sourced by
# scripts/package and scripts/test. Uses: ROOT, log, die, build.

# package_build <build dir> <build type> [extra cmake arguments...]: builds
# the program and makes the package in the build folder; prints its path.
package_build() {
  local dir=$1 type=$2 deb
  shift 2
  build "$dir" "$type" "$@" >&2
  rm -f "$dir"/tessarine_*.deb
  (cd "$dir" && cpack -G DEB >"$dir/cpack.log" 2>&1) ||
    { cat "$dir/cpack.log" >&2; die "cpack failed"; }
  deb=$(find "$dir" -maxdepth 1 -name 'tessarine_*.deb' | head -n1)
  [ -n "$deb" ] || die "cpack made no package in $dir"
  printf '%s\n' "$deb"
}

# package_lint <deb>: runs lintian; fails on an error, prints the rest.
package_lint() {
  local out rc
  set +e
  out=$(lintian --tag-display-limit 0 "$1" 2>&1)
  rc=$?
  set -e
  # (It also says that running as root is not recommended.)
  out=$(printf '%s\n' "$out" | grep -v '^running with root privileges' || true)
  [ -z "$out" ] || printf '%s\n' "$out" >&2
  # lintian ends with 2 for errors (1 when it could not run at all).
  [ "$rc" -eq 0 ] || die "lintian found errors in $(basename "$1") (exit status $rc)"
}

# package_test <deb> <test build dir>: unpacks the package into a temporary
# root with dpkg -x, checks the installed layout and runs
# app/main/program_test.sh on the unpacked program, with the stand-in models
# and the tray watcher of the test build. The unpacked program can reach
# only its own helper and speech libraries: nothing of the build tree is
# beside it or on its run path.
package_test() (
  local deb=$1 build_dir=$2 root bin helper exec lib
  root=$(mktemp -d -t tessarine-package.XXXXXX)
  # shellcheck disable=SC2064
  trap "rm -rf '$root'" EXIT
  dpkg -x "$deb" "$root"
  bin=$root/usr/bin/tessarine
  helper=$root/usr/lib/tessarine/tessarine-model-check
  for f in "$bin" "$helper"; do [ -x "$f" ] || die "package: $f missing or not executable"; done
  for f in libsherpa-onnx-c-api.so libonnxruntime.so; do
    [ -f "$root/usr/lib/tessarine/$f" ] || die "package: usr/lib/tessarine/$f missing"
  done
  for f in "$bin" "$helper"; do
    lib=$(ldd "$f" | awk '$1 == "libsherpa-onnx-c-api.so" { print $3 }')
    [ -n "$lib" ] && [ "$(realpath "$lib")" = "$(realpath "$root/usr/lib/tessarine/libsherpa-onnx-c-api.so")" ] ||
      die "package: $(basename "$f") loads the speech library from '$lib', not from its own folder"
    ! readelf -d "$f" | grep -E 'R(UN)?PATH' | grep -q "$ROOT" ||
      die "package: $(basename "$f") has a run path into the build tree"
  done
  exec=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/ru.kvartsel.tessarine.desktop")
  [ "$exec" = /usr/bin/tessarine ] || die "package: the desktop entry runs '$exec'"
  for size in 32x32 128x128 256x256 512x512; do
    [ -f "$root/usr/share/icons/hicolor/$size/apps/ru.kvartsel.tessarine.png" ] ||
      die "package: the $size icon is missing"
  done
  log "running the real-program test on the unpacked package"
  bash "$ROOT/app/main/program_test.sh" "$bin" "$ROOT/testing/sni_watcher/watcher.py" \
    "$build_dir/testing/models/standin" "$build_dir/package-screenshots"
)
