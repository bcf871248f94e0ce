#!/usr/bin/env bash
# Fresh machine to demo: set up, build, then run the demo on the shipped data.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
. scripts/env.sh; lt_stage_env release
exec .venv/bin/python demo/run.py "$@"
