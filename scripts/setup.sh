#!/usr/bin/env bash
# Makes the project environment (.venv from the machine's Python 3.11) and installs the pinned
# dependencies when they are missing or requirements.txt has changed. Quick when nothing is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

PY=${PYTHON:-python3.11}
command -v "$PY" >/dev/null 2>&1 || PY=python3

if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
stamp=.venv/.requirements.sha256
want=$(sha256sum requirements.txt | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  .venv/bin/python -m pip install -q --upgrade pip==24.3.1
  .venv/bin/python -m pip install -q -r requirements.txt
  echo "$want" > "$stamp"
fi

# Debian packages the tests need (a C++ compiler with the sanitizer runtimes).
need=()
command -v g++ >/dev/null 2>&1 || need+=(g++)
[ -f "$(g++ -print-file-name=libasan.so 2>/dev/null)" ] || need+=(libasan8)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq && $SUDO apt-get install -y -qq "${need[@]}"
fi
