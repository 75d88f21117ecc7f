#!/usr/bin/env bash
# Sets up the build dependencies, builds the agent twice (a normal build and
# one with AddressSanitizer + UndefinedBehaviorSanitizer) and runs the whole
# test suite in both.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

JOBS=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 300)
}

echo "== normal build"
run_suite build
echo "== sanitizer build (ASan + UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-sanitize -DZAVRO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
