#!/usr/bin/env bash
# Builds the project and runs every test: once normally and once under
# AddressSanitizer + UndefinedBehaviorSanitizer; then runs every fuzz target briefly.
#   scripts/test.sh            all three
#   scripts/test.sh normal     only the normal build
#   scripts/test.sh sanitize   only the sanitizer build
#   scripts/test.sh fuzz       only the fuzz targets (OV_FUZZ_SECONDS each, default 40)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

jobs=${OV_JOBS:-$(nproc)}
run() {
  local name=$1; shift
  local dir="$root/build/$name"
  echo "== $name build"
  cmake -S "$root" -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  echo "== $name tests"
  # Each case's time limit is the build's (OV_TEST_TIMEOUT, cmake/ov.cmake).
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

mode=${1:-all}
case "$mode" in
  all|normal) run normal -DCMAKE_BUILD_TYPE=Release ;;
esac
case "$mode" in
  all|sanitize)
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    # The plugin's stderr is its log, every line of which the host reads as a log entry; the leak
    # checker's list of the suppressions it used is not one, so it is not printed.
    export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}
    run sanitize -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -g1" -DOV_SANITIZE=ON -DOV_BENCHMARKS=OFF ;;
esac
case "$mode" in
  all|fuzz)
    echo "== fuzz build"
    "$root/scripts/fuzz.sh" build
    for target in $("$root/scripts/fuzz.sh" list); do
      echo "== fuzz $target"
      log="$root/build/fuzz/$target.log"
      if ! OV_FUZZ_NO_BUILD=1 "$root/scripts/fuzz.sh" "$target" "${OV_FUZZ_SECONDS:-40}" >"$log" 2>&1; then
        tail -n 80 "$log"
        echo "== fuzz $target: finding (input in build/fuzz/findings/$target/)"
        exit 1
      fi
      grep -E '^(Done|stat::number_of_executed_units)' "$log" || true
    done ;;
esac
echo "== all tests passed"
