#!/usr/bin/env bash
# The project's checks, as CI runs them (.ci/run): sets up the build
# dependencies, then builds the agent and runs the whole test suite in each
# configuration, and runs the fuzz targets:
#   normal     the default build (GCC, warnings are errors)
#   sanitize   AddressSanitizer + UndefinedBehaviorSanitizer (GCC, Debug)
#   tsan       ThreadSanitizer (GCC, -O1)
#   clang      Clang with the lock annotations checked (-Wthread-safety as errors)
#   fuzz       every libFuzzer target for FUZZ_SECONDS (default 30) seconds
#
#   scripts/run_tests.sh [stage ...]     (default: all stages, in this order)
# ZAVRO_JOBS sets the number of build and test jobs (default: all cores);
# ZAVRO_CLEAN_BUILDS=1 removes each stage's build directory after it.
# Every stage runs even when an earlier one failed; the script fails when any
# did, and ends with the list of stages and the time each took.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || exit 1

JOBS=${ZAVRO_JOBS:-$(nproc)}
LAUNCHER=()
command -v ccache >/dev/null && LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

# Line tables only (-g1): sanitizer reports and debuggers still show file and
# line, and the ~150 test programs, each linking the agent's library, take a
# fifth of the disk that full debug information needs.
DEBUG_INFO=(-DCMAKE_CXX_FLAGS_DEBUG=-g1 "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

# With ZAVRO_CLEAN_BUILDS=1 (CI) each stage's build directory is removed once
# the stage has run, so the disk holds one build at a time.
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "${LAUNCHER[@]}" "${DEBUG_INFO[@]}" -DZAVRO_FAST_LINK=ON -DZAVRO_PRECOMPILED_HEADERS=ON "$@" >/dev/null &&
    cmake --build "$dir" -j "$JOBS" &&
    (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 300)
  local status=$?
  [ "${ZAVRO_CLEAN_BUILDS:-0}" = 1 ] && rm -rf "$dir"
  return $status
}

stage_normal() { run_suite build; }
stage_sanitize() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-sanitize -DZAVRO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
}
stage_tsan() {
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_suite build-tsan -DZAVRO_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
}
stage_clang() {
  CC=clang CXX=clang++ run_suite build-clang -DZAVRO_THREAD_SAFETY=ON
}
stage_fuzz() { FUZZ_JOBS=$JOBS bash scripts/run_fuzz.sh "${FUZZ_SECONDS:-30}"; }

stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(normal sanitize tsan clang fuzz)

summary=()
failed=0
total_start=$(date +%s)
for s in "${stages[@]}"; do
  if ! declare -F "stage_$s" >/dev/null; then
    echo "unknown stage $s (stages: normal sanitize tsan clang fuzz)" >&2
    exit 2
  fi
  echo "== $s"
  start=$(date +%s)
  if "stage_$s"; then result=ok; else result=FAILED; failed=1; fi
  summary+=("$(printf '%-10s %-7s %4ds' "$s" "$result" $(($(date +%s) - start)))")
done
echo "== summary"
printf '%s\n' "${summary[@]}"
printf '%-10s %-7s %4ds\n' total "" $(($(date +%s) - total_start))
exit $failed
