# The page's browser tests (ui/test): node's test runner with playwright-core
# driving Debian's Chromium. Sourced by scripts/test. Uses: ROOT.

# Installs the pinned playwright-core from ui/test/package-lock.json into the
# git-ignored ui/test/node_modules; does nothing when that install is current.
ui_install() {
  local dir=$ROOT/ui/test
  if [ -f "$dir/node_modules/.package-lock.json" ] &&
    cmp -s <(sed -n '/"node_modules\//,$p' "$dir/package-lock.json") \
      <(sed -n '/"node_modules\//,$p' "$dir/node_modules/.package-lock.json"); then
    return 0
  fi
  log "installing the browser-test packages (npm ci)"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
}

# ui_test [bridge] [env...]: runs every ui/test/*.test.mjs and prints node's
# summary; fails when a test fails. `bridge` is the shell's loopback test
# bridge for the end-to-end suite (which is skipped, saying so, when none is
# given and build/test holds none); `env` (NAME=value) is added to the
# tests' environment. The screenshots land in ui/test/screenshots.
ui_test() {
  local bridge=${1:-}
  shift || true
  ui_install
  log "testing the page in Chromium"
  (cd "$ROOT/ui/test" &&
    env ${bridge:+TESSARINE_TEST_BRIDGE="$bridge"} "$@" CHROMIUM="${CHROMIUM:-/usr/bin/chromium}" \
      node --test --test-concurrency=3 --test-reporter=spec ./*.test.mjs)
}
