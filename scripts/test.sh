#!/usr/bin/env bash
# scripts/test.sh [--python X.Y]... [pytest arguments] — fresh machine to every test: set up, then
# for each Python version (default: every supported one the machine has) build the normal variant
# and the wheel and run the whole suite against them; the release run also installs the wheel with
# pip into a new environment and loads every module from there (tests/test_packaging.py, given the
# wheel's folder in LT_WHEEL_DIR). The sanitizer variant, which costs minutes, is built and tested
# for one version: 3.11 when it is among them, else the first.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh

want=()
while [ $# -gt 0 ]; do
  case "$1" in
    --python) want+=("$2"); shift 2 ;;
    --python=*) want+=("${1#--python=}"); shift ;;
    *) break ;;
  esac
done
[ ${#want[@]} -gt 0 ] || want=("${LT_PYTHONS[@]}")

setup_args=()
for ver in "${want[@]}"; do setup_args+=(--python "$ver"); done
scripts/setup.sh "${setup_args[@]}"

versions=()
for ver in "${want[@]}"; do
  [ -x ".venv-$ver/bin/python" ] && versions+=("$ver")
done
if [ ${#versions[@]} -eq 0 ]; then
  echo "test: no environment for Python ${want[*]}; nothing was tested" >&2
  exit 1
fi
asan_ver=${versions[0]}
for ver in "${versions[@]}"; do [ "$ver" != 3.11 ] || asan_ver=3.11; done

# One version's builds and runs; stops at its first failure.
test_version() {
  local ver=$1 dist=build/py$1/dist
  shift
  echo "== Python $ver: building (${SECONDS} s in) =="
  scripts/build.sh release "$ver"
  [ "$ver" != "$asan_ver" ] || scripts/build.sh asan "$ver"
  rm -rf "$dist"
  ".venv-$ver/bin/python" -m pip wheel . --no-build-isolation --no-deps -q -w "$dist"
  export LT_WHEEL_DIR="$PWD/$dist"

  echo "== Python $ver: tests, release build =="
  ( lt_stage_env release "$ver"; python -m pytest "$@" )
  if [ "$ver" = "$asan_ver" ]; then
    echo "== Python $ver: tests, AddressSanitizer + UndefinedBehaviorSanitizer build =="
    ( lt_stage_env asan "$ver"; python -m pytest -p no:cacheprovider "$@" )
  fi
}

# Every version is tried even when an earlier one fails, so one run tells them all.
failed=()
for ver in "${versions[@]}"; do
  set +e
  ( set -e; test_version "$ver" "$@" )
  status=$?
  set -e
  [ "$status" = 0 ] || failed+=("$ver")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "== failed: Python ${failed[*]} (of ${versions[*]}; sanitizers on $asan_ver; ${SECONDS} s) ==" >&2
  exit 1
fi
echo "== passed: Python ${versions[*]} (sanitizers on $asan_ver; ${SECONDS} s) =="
