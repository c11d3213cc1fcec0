#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build/fuzz and runs one of them for as long as asked.
#   scripts/fuzz.sh <target> <seconds> [libFuzzer options...]
#   scripts/fuzz.sh build     builds every target
#   scripts/fuzz.sh list      names the targets
# Targets: proto, jwe, query, frame (fuzz/*_fuzz.cc). The run starts from the committed seeds
# (fuzz/corpus/<target>) plus what earlier runs kept (build/fuzz/corpus/<target>); a crash, leak,
# timeout or out-of-memory input is written to build/fuzz/findings/<target>/ and the script fails.
# OV_JOBS sets the build's parallelism (default: the number of cores). A target may have options
# of its own (below), which options given on the command line override.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
targets=(proto jwe query frame)

dir="$root/build/fuzz"
build() {
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    CC=${CC_FUZZ:-clang-14} CXX=${CXX_FUZZ:-clang++-14} cmake -S "$root" -B "$dir" -G Ninja \
      -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -g1" -DOV_FUZZ=ON -DOV_BENCHMARKS=OFF \
      "-DOV_ONLY=runtime;gen;ovapi/proto;ovapi;host/log;host/data;host/backend;pkg;fuzz" >/dev/null
  fi
  cmake --build "$dir" -j "${OV_JOBS:-$(nproc)}" --target "$@"
}

case "${1:-}" in
  list) printf '%s\n' "${targets[@]}"; exit 0 ;;
  build) build fuzzers; exit 0 ;;
esac
if [ $# -lt 2 ]; then
  echo "usage: $0 <target> <seconds> [libFuzzer options...]   (targets: ${targets[*]})" >&2
  exit 2
fi
target=$1 seconds=$2
shift 2
case " ${targets[*]} " in
  *" $target "*) ;;
  *) echo "unknown target '$target' (targets: ${targets[*]})" >&2; exit 2 ;;
esac

if [ "${OV_FUZZ_NO_BUILD:-}" != 1 ]; then build "fuzz_$target"; fi

corpus="$dir/corpus/$target"
findings="$dir/findings/$target"
mkdir -p "$corpus" "$findings"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# jwe: inputs long enough for a DEFLATE stream of zeros to reach the inflater's limit of 16 MiB
# (about 16 KiB; the seeds deflate_near_the_limit and deflate_past_the_limit).
own=()
case "$target" in
  jwe) own=(-max_len=20480) ;;
esac
# New inputs go to the first directory; the seeds are only read.
exec "$dir/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$findings/" -print_final_stats=1 ${own[@]+"${own[@]}"} "$@" "$corpus" "$root/fuzz/corpus/$target"
