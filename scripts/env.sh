# Sourced by the scripts and by hand: which Python the checkout builds and tests for, where its
# environment and build trees are, and the import path for one staged build.
#
#   . scripts/env.sh; lt_stage_env release        # the default Python (see lt_python_version)
#   . scripts/env.sh; lt_stage_env asan 3.11      # or name one
#
# Each supported version has its own environment (.venv-<version>) and build trees
# (build/py<version>/<kind>): the modules are built against one interpreter's ABI and cannot be
# shared between versions.

# Supported versions, the host's first.
LT_PYTHONS=(3.12 3.11)

lt_root() { (cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd); }

# The version an interpreter reports, "3.12" say, or nothing when it does not run.
lt_version_of() {
  "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null
}

# An interpreter of the given version: pyenv's newest patch release of it first (pyenv's shims only
# answer for the versions pyenv has selected), then pythonX.Y on PATH.
lt_find_python() {
  local want=$1 proot cand
  proot=${PYENV_ROOT:-$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")}
  for cand in $(ls -d "$proot/versions/$want".*/bin/python"$want" 2>/dev/null | sort -rV) \
              "$(command -v "python$want" 2>/dev/null)" "/usr/bin/python$want"; do
    if [ -n "$cand" ] && [ -x "$cand" ] && [ "$(lt_version_of "$cand")" = "$want" ]; then
      echo "$cand"
      return 0
    fi
  done
  return 1
}

# The environment for a version. A checkout that only has the older single environment (.venv)
# keeps using it for that environment's version.
lt_venv() {
  local ver=$1 root
  root=$(lt_root)
  if [ ! -x "$root/.venv-$ver/bin/python" ] && [ -x "$root/.venv/bin/python" ] \
     && [ "$(lt_version_of "$root/.venv/bin/python")" = "$ver" ]; then
    echo "$root/.venv"
  else
    echo "$root/.venv-$ver"
  fi
}

# The version to use when none is named: $LT_PYTHON when set; else the first supported version
# whose environment exists; else the first whose interpreter the machine has.
lt_python_version() {
  local root ver
  if [ -n "${LT_PYTHON:-}" ]; then echo "$LT_PYTHON"; return 0; fi
  root=$(lt_root)
  for ver in "${LT_PYTHONS[@]}"; do
    [ -x "$root/.venv-$ver/bin/python" ] && { echo "$ver"; return 0; }
  done
  if [ -x "$root/.venv/bin/python" ]; then lt_version_of "$root/.venv/bin/python"; return 0; fi
  for ver in "${LT_PYTHONS[@]}"; do
    lt_find_python "$ver" >/dev/null && { echo "$ver"; return 0; }
  done
  echo "${LT_PYTHONS[-1]}"
}

lt_build_dir() { echo "$(lt_root)/build/py${2:-$(lt_python_version)}/$1"; }

# Points this shell at one staged build: its import path, and its environment's bin first on PATH
# so that plain `python` is the interpreter the modules were built for.
lt_stage_env() {
  local kind=$1 ver=${2:-$(lt_python_version)}
  export LT_PYTHON="$ver"
  export LT_BUILD_KIND="$kind"
  export LT_BUILD_DIR="$(lt_build_dir "$kind" "$ver")"
  export PYTHONPATH="$LT_BUILD_DIR/stage"
  export VIRTUAL_ENV="$(lt_venv "$ver")"
  export PATH="$VIRTUAL_ENV/bin:$PATH"
  if [ "$kind" = asan ]; then
    # The interpreter is not instrumented, so the sanitizer runtimes must come first.
    export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
    export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:exitcode=86"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    export PYTHONMALLOC=malloc
  fi
}
