# Sourced by the scripts: the import path for one staged build (release or asan).
lt_stage_env() {
  local kind=$1 root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  export PYTHONPATH="$root/build/$kind/stage"
  export LT_BUILD_KIND="$kind"
  if [ "$kind" = asan ]; then
    # The interpreter is not instrumented, so the sanitizer runtimes must come first.
    export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
    export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:exitcode=86"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    export PYTHONMALLOC=malloc
  fi
}
