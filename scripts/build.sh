#!/usr/bin/env bash
# scripts/build.sh [release|asan] — builds the modules and stages them beside the stand-ins in
# build/<kind>/stage, the tree that tests and the demo import from.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DLT_SANITIZE=OFF) ;;
  asan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DLT_SANITIZE=ON) ;;
  *) echo "usage: $0 [release|asan]" >&2; exit 2 ;;
esac
export PATH="$PWD/.venv/bin:$PATH"
bdir=build/$kind
if [ ! -f "$bdir/build.ninja" ]; then
  cmake -S . -B "$bdir" -G Ninja "${flags[@]}" \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
    -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" >/dev/null
fi
cmake --build "$bdir" -- -k 0 | grep -v '^\[' || true
test "${PIPESTATUS[0]}" = 0
