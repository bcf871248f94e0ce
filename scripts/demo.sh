#!/usr/bin/env bash
# Fresh machine to demo: set up, build, then run the demo on the shipped data, for the default
# Python (LT_PYTHON=X.Y names another; see scripts/env.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
ver=$(lt_python_version)
echo "demo: Python $ver"
scripts/setup.sh --python "$ver"
scripts/build.sh release "$ver"
lt_stage_env release "$ver"
exec python demo/run.py "$@"
