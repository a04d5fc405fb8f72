# Shared by scripts/run, scripts/test and scripts/bench: package installation,
# downloads into third_party/, and the CMake build.
# Sourced, never run. Uses: ROOT (the checkout), JOBS (parallel build jobs).

ROOT=${ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
JOBS=${JOBS:-$(nproc)}
export DEBIAN_FRONTEND=noninteractive

log() { printf '[%s] %s\n' "$(basename "$0")" "$*" >&2; }
die() { log "error: $*"; exit 1; }

# as_root <command...>: runs the command as root: directly when we are root
# (containers, CI), through sudo otherwise (it asks for the user's password
# when it must). The environment that the command needs is passed through
# `env`, which sudo's environment reset leaves alone.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
    return
  fi
  command -v sudo >/dev/null 2>&1 ||
    die "root rights are needed to run: $*; install sudo or run this as root"
  sudo -- "$@"
}

# apt_install <package...>: installs the packages without recommends.
apt_install() {
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 \
    install -y -qq --no-install-recommends "$@" >/dev/null
}

# Prints the packages listed in scripts/deps/<kind>-*.txt for each kind given
# (build, test, run, bench). A list holds one package per line; '#' starts a
# comment.
packages_of() {
  local kind f
  for kind in "$@"; do
    for f in "$ROOT"/scripts/deps/"$kind"-*.txt; do
      [ -f "$f" ] || continue
      sed -e 's/#.*//' "$f" | tr -s ' \t' '\n\n'
    done
  done | grep -v '^$' | sort -u
}

# Installs whatever of the listed packages is missing (Debian packages, no
# recommends), through sudo when not run as root. Runs `apt-get update` only
# when something is missing; installs nothing, and needs no root, otherwise.
install_packages() {
  local missing=() p
  for p in $(packages_of "$@"); do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  apt_install "${missing[@]}"
}

# Runs every scripts/fetch.d/*.sh in order: each places a downloaded and
# verified dependency under third_party/ and does nothing when it is there.
fetch_third_party() {
  local f
  mkdir -p "$ROOT/third_party"
  for f in "$ROOT"/scripts/fetch.d/*.sh; do
    [ -f "$f" ] || continue
    # shellcheck disable=SC1090
    source "$f"
  done
}

# build <build dir> <build type> [extra cmake arguments...]
build() {
  local dir=$1 type=$2
  shift 2
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}
