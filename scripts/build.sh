#!/usr/bin/env bash
# scripts/build.sh [release|asan] [X.Y] — builds the modules for one Python version (default: see
# lt_python_version in scripts/env.sh) and stages them beside the stand-ins in
# build/pyX.Y/<kind>/stage, the tree that tests and the demo import from. Fails when the build does.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
kind=${1:-release}
ver=${2:-$(lt_python_version)}
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DLT_SANITIZE=OFF) ;;
  asan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DLT_SANITIZE=ON) ;;
  *) echo "usage: $0 [release|asan] [X.Y]" >&2; exit 2 ;;
esac
venv=$(lt_venv "$ver")
[ -x "$venv/bin/python" ] || { scripts/setup.sh --python "$ver"; venv=$(lt_venv "$ver"); }
[ -x "$venv/bin/python" ] || { echo "build: no environment for Python $ver" >&2; exit 1; }
export PATH="$venv/bin:$PATH"
bdir=$(lt_build_dir "$kind" "$ver")
if [ ! -f "$bdir/build.ninja" ]; then
  cmake -S . -B "$bdir" -G Ninja "${flags[@]}" \
    -DPython_EXECUTABLE="$venv/bin/python" \
    -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" >/dev/null
fi
# Progress lines are dropped; under pipefail the pipeline still fails with the build.
cmake --build "$bdir" -- -k 0 | { grep -v '^\[' || true; }
