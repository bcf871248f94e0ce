#!/usr/bin/env bash
# Fresh machine to every test: set up, build the normal and the sanitizer variants and the wheel,
# then run the whole suite against each variant.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
scripts/build.sh asan
rm -rf build/dist
.venv/bin/python -m pip wheel . --no-build-isolation --no-deps -q -w build/dist
export LT_WHEEL_DIR="$PWD/build/dist"

. scripts/env.sh
echo "== tests: release build =="
( lt_stage_env release; .venv/bin/python -m pytest "$@" )
echo "== tests: AddressSanitizer + UndefinedBehaviorSanitizer build =="
( lt_stage_env asan; .venv/bin/python -m pytest -p no:cacheprovider "$@" )
