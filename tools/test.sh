#!/usr/bin/env bash
# Installs what is missing, builds Quenbry and runs the whole test suite twice:
# every fuzz target for a bounded time, an optimised build, then a build under
# AddressSanitizer and UndefinedBehaviorSanitizer.
# Usage: tools/test.sh [all|fuzz|release|sanitize]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/tools/setup.sh"

# Tests reach only what they start themselves.
unset http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

only=${1:-all}
if [ "$only" = all ] || [ "$only" = fuzz ]; then
  echo "== fuzz targets (bounded time)"
  "$top/tools/fuzz.sh" "${QUENBRY_FUZZ_SECONDS:-20}"
fi
if [ "$only" = all ] || [ "$only" = release ]; then
  echo "== optimised build"
  run_suite "$top/build"
fi
if [ "$only" = all ] || [ "$only" = sanitize ]; then
  echo "== sanitizer build"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_suite "$top/build-asan" -DQUENBRY_SANITIZE=ON -DQUENBRY_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
fi
