#!/usr/bin/env bash
# scripts/setup.sh [--python X.Y]... — installs what is missing: the Debian packages the builds and
# tests need, and one environment per Python version (.venv-X.Y) with the pinned dependencies,
# refreshed when requirements.txt changes. Without --python: every supported version the machine
# has. Quick when nothing is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh

want=()
while [ $# -gt 0 ]; do
  case "$1" in
    --python) want+=("$2"); shift 2 ;;
    *) echo "usage: $0 [--python X.Y]..." >&2; exit 2 ;;
  esac
done
explicit=${#want[@]}
[ "$explicit" -gt 0 ] || want=("${LT_PYTHONS[@]}")

SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
apt_updated=""
apt_install() {
  [ -n "$apt_updated" ] || { $SUDO apt-get update -qq; apt_updated=1; }
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}

# Debian packages: a C++ compiler with the sanitizer runtimes, the C++ test library, and the
# headless browser the chart checks drive.
need=()
command -v g++ >/dev/null 2>&1 || need+=(g++)
[ -f "$(g++ -print-file-name=libasan.so 2>/dev/null)" ] || need+=(libasan8)
[ -f "$(g++ -print-file-name=libubsan.so 2>/dev/null)" ] || need+=(libubsan1)
[ -f /usr/include/doctest/doctest.h ] || need+=(doctest-dev)
command -v chromium >/dev/null 2>&1 || need+=(chromium)
[ ${#need[@]} -eq 0 ] || apt_install "${need[@]}"

stamp_want=$(sha256sum requirements.txt | cut -d' ' -f1)
for ver in "${want[@]}"; do
  py=$(lt_find_python "$ver" || true)
  if [ -z "$py" ] && apt-cache show "python$ver-venv" >/dev/null 2>&1; then
    apt_install "python$ver" "python$ver-venv" "python$ver-dev"
    py=$(lt_find_python "$ver" || true)
  fi
  if [ -z "$py" ]; then
    echo "setup: this machine has no Python $ver (neither pyenv nor PATH nor Debian's packages);" \
         "going on without it" >&2
    continue
  fi
  # Always the checkout's own environment, never an older shared .venv.
  venv=$PWD/.venv-$ver
  if [ ! -x "$venv/bin/python" ]; then
    # Debian's own interpreter splits venv and the C headers into packages of their own.
    if ! "$py" -c 'import ensurepip' 2>/dev/null; then apt_install "python$ver-venv"; fi
    "$py" -m venv "$venv"
  fi
  inc=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  [ -f "$inc/Python.h" ] || apt_install "python$ver-dev"
  stamp=$venv/.requirements.sha256
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$stamp_want" ]; then
    echo "setup: installing the pinned dependencies for Python $ver in ${venv#$PWD/}"
    "$venv/bin/python" -m pip install -q --upgrade pip==24.3.1
    "$venv/bin/python" -m pip install -q -r requirements.txt
    echo "$stamp_want" > "$stamp"
  fi
done
