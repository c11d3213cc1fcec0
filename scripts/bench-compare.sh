#!/usr/bin/env bash
# Compares benchmarks of an old commit against a new one (by default this working tree), the two
# binaries run alternately, under the C library's allocator and under jemalloc as the plugin sets
# it, and prints per benchmark the median of the new/old ratios of the rounds.
#
#   scripts/bench-compare.sh [options] OLD BENCH[:FILTER] ...
#
#   OLD            the old commit (any name git knows)
#   BENCH:FILTER   a benchmark target of bench/ (ovapi_results_bench, proto_bench, ...) and the
#                  --benchmark_filter for it (all of its benchmarks without one)
#   -n RUNS        rounds, each running old and new once (default 5); the first of the two
#                  alternates from round to round
#   -a ALLOCATORS  glibc, jemalloc or glibc,jemalloc (the default)
#   -N NEW         the new commit, built in a reference tree like the old one (default: this
#                  working tree as it is, built in build/normal)
#   -r DIR         where the reference trees are (default build/bench-refs): DIR/<commit> is a
#                  git worktree of the commit, DIR/<commit>/build/release its Release build; a tree
#                  already there is reused and only brought up to date
#   -s             build the new benchmark source against the old library even where the old
#                  commit has every benchmark the filter names
#   -S COMMIT      build the benchmark source of COMMIT (with its test helpers) against both
#                  libraries and run those two binaries (needs -N): the same benchmark code on
#                  both sides, for a benchmark that neither the old commit has nor the new source
#                  builds against the old library
#   -c COUNTER     compare this counter of each benchmark instead of its real time
#   -j JOBS        build jobs (default 3)
#   -o DIR         where the runs' JSON goes (default: a new directory under build/bench-compare)
#   -b             build only (the reference trees and the binaries), run nothing
#   -p             pair each benchmark: within a round, every benchmark the filter names runs on
#                  its own, old and new back to back (a process each), so that the machine's drift
#                  between the two is seconds, not the length of the whole filter's run
#   -- ARGS        further arguments for every benchmark binary (e.g. --benchmark_min_time=0.3)
#
# BENCH_PREFIX, when set, is put before every run (e.g. BENCH_PREFIX='taskset -c 4-7').
#
# Both trees are configured alike: Release, Ninja, the same compiler, benchmarks on. Where the old
# commit lacks a benchmark the filter names in the new binary, the new benchmark source (as in NEW)
# is built against the old commit's library, as the target <bench>_compare of the old tree, with
# the new side's test helpers (headers under tests/) where the old tree has none of that name; if it
# does not compile against the old interface, the script says so and compares only the benchmarks
# both binaries have. With -S the target <bench>_compare of both trees is built from COMMIT's
# source, and the two are run.
#
# jemalloc as the plugin sets it: Debian's libjemalloc.so.2 preloaded (the plugin links the same
# library statically), MALLOC_CONF set to the options pkg/malloc_conf.cc of NEW compiles in, and a
# small preloaded object that sets at start the arena property malloc_conf.cc sets (the benchmark
# binaries themselves link the C library's allocator).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=5 allocators=glibc,jemalloc new="" refs="$root/build/bench-refs" forceNewSource=0 counter="" jobs=3
source=""
out="" buildOnly=0 paired=0
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
while getopts "n:a:N:r:sS:c:j:o:bph" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    a) allocators=$OPTARG ;;
    N) new=$OPTARG ;;
    r) refs=$OPTARG ;;
    s) forceNewSource=1 ;;
    S) source=$OPTARG ;;
    c) counter=$OPTARG ;;
    j) jobs=$OPTARG ;;
    o) out=$OPTARG ;;
    b) buildOnly=1 ;;
    p) paired=1 ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 2 ] || usage
oldRef=$1
shift
specs=() extra=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--" ]; then shift; extra=("$@"); break; fi
  specs+=("$1")
  shift
done
[ ${#specs[@]} -gt 0 ] || usage

say() { echo "bench-compare: $*" >&2; }
die() { say "$*"; exit 1; }
set -E
trap 'say "failed (line $LINENO): $BASH_COMMAND"' ERR

cd "$root"
old=$(git rev-parse --short=7 "$oldRef^{commit}") || die "no commit $oldRef"
[ -z "$new" ] || new=$(git rev-parse --short=7 "$new^{commit}") || die "no commit $new"
if [ -n "$source" ]; then
  [ -n "$new" ] || die "-S needs -N: the new side's build must be a reference tree too"
  source=$(git rev-parse --short=7 "$source^{commit}") || die "no commit $source"
fi
mkdir -p "$refs"
refs=$(cd "$refs" && pwd)
compiler=$(grep -s '^CMAKE_CXX_COMPILER:' "$root/build/normal/CMakeCache.txt" | cut -d= -f2- || true)
[ -n "$compiler" ] || compiler=$(command -v c++)

# File $1 of the new side (commit $new, or this working tree).
newFile() {
  if [ -n "$new" ]; then git -C "$root" show "$new:$1"; else cat "$root/$1"; fi
}
# File $1 of the benchmark source built as <bench>_compare: COMMIT's with -S, else the new side's.
sourceFile() {
  if [ -n "$source" ]; then git -C "$root" show "$source:$1"; else newFile "$1"; fi
}

# refTree <commit>: the worktree of <commit> under $refs, made where missing, with an empty project
# include unless one is there.
refTree() {
  local sha=$1 dir="$refs/$1"
  if [ ! -e "$dir/.git" ]; then
    say "worktree of $sha in $dir"
    git -C "$root" worktree add --detach "$dir" "$sha" >&2
  fi
  [ "$(git -C "$dir" rev-parse --short=7 HEAD)" = "$sha" ] || die "$dir is not at $sha"
  mkdir -p "$dir/build"
  [ -f "$dir/build/new-source.cmake" ] || : > "$dir/build/new-source.cmake"
}

# configureTree <commit>: its Release build configured where it is not.
configureTree() {
  local dir="$refs/$1"
  if [ ! -f "$dir/build/release/build.ninja" ]; then
    cmake -S "$dir" -B "$dir/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOV_BENCHMARKS=ON \
      -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_PROJECT_INCLUDE="$dir/build/new-source.cmake" >&2
  fi
}

# The benchmarks of bench/CMakeLists.txt's target $1 as NEW declares it: its libraries.
benchLibs() {
  sourceFile bench/CMakeLists.txt | tr '\n' ' ' | grep -o "ov_benchmark($1 [^)]*)" | sed 's/.* LIBS //; s/)$//'
}

# Writes a tree's project include: a target <bench>_compare, the compared benchmark source against
# the tree's libraries, added once the whole project is read (the libraries exist then).
writeNewSourceTargets() {
  local dir=$1 spec bench libs f
  mkdir -p "$dir/build/new-source"
  # The new side's test helpers (headers under a tests/ directory), for those the old tree lacks:
  # searched after the old tree, so the old tree's own headers, the library's above all, come first.
  rm -rf "$dir/build/new-source/helpers"
  local rev=${source:-$new}
  for f in $(if [ -n "$rev" ]; then git -C "$root" ls-tree -r --name-only "$rev"; else git -C "$root" ls-files; fi |
    grep -E '(^|/)tests/[^/]*\.h$'); do
    mkdir -p "$dir/build/new-source/helpers/$(dirname "$f")"
    sourceFile "$f" > "$dir/build/new-source/helpers/$f"
  done
  {
    echo "# Made by scripts/bench-compare.sh: the compared benchmark sources against this tree."
    echo "function(ov_compare_new_sources)"
    echo "  find_package(benchmark REQUIRED)"
    for spec in "${specs[@]}"; do
      bench=${spec%%:*}
      libs=$(benchLibs "$bench")
      sourceFile "bench/$bench.cc" > "$dir/build/new-source/$bench.cc.new"
      cmp -s "$dir/build/new-source/$bench.cc.new" "$dir/build/new-source/$bench.cc" ||
        mv "$dir/build/new-source/$bench.cc.new" "$dir/build/new-source/$bench.cc"
      rm -f "$dir/build/new-source/$bench.cc.new"
      echo "  set(libs $libs)"
      echo "  set(have ON)"
      echo "  foreach(l IN LISTS libs)"
      echo "    if(NOT TARGET \${l})"
      echo "      set(have OFF)"
      echo "    endif()"
      echo "  endforeach()"
      echo "  if(have)"
      echo "    add_executable(${bench}_compare EXCLUDE_FROM_ALL $dir/build/new-source/$bench.cc)"
      echo "    target_include_directories(${bench}_compare AFTER PRIVATE $dir/build/new-source/helpers)"
      echo "    target_link_libraries(${bench}_compare PRIVATE \${libs} benchmark::benchmark Threads::Threads)"
      echo "  endif()"
    done
    echo "endfunction()"
    echo "cmake_language(DEFER DIRECTORY \${CMAKE_SOURCE_DIR} CALL ov_compare_new_sources)"
  } > "$dir/build/new-source.cmake.new"
  if ! cmp -s "$dir/build/new-source.cmake.new" "$dir/build/new-source.cmake"; then
    mv "$dir/build/new-source.cmake.new" "$dir/build/new-source.cmake"
  fi
  rm -f "$dir/build/new-source.cmake.new"
}

# build <build dir> <target>...: builds and says how long it took.
build() {
  local dir=$1 start
  shift
  start=$(date +%s)
  cmake --build "$dir" -j "$jobs" --target "$@" >&2 || return 1
  say "built $* in $dir in $(($(date +%s) - start)) s"
}

# The names of the benchmarks binary $1 runs with filter $2.
listed() {
  local names
  names=$("$1" --benchmark_list_tests=true ${2:+--benchmark_filter="$2"} 2>/dev/null) || die "$1 does not run"
  echo "$names" | grep -v "^Failed to match" | sort || true
}

benches=()
for spec in "${specs[@]}"; do benches+=("${spec%%:*}"); done

# The old side.
refTree "$old"
writeNewSourceTargets "$refs/$old"
configureTree "$old"
oldBuild="$refs/$old/build/release"
declare -A oldBuilt
for bench in "${benches[@]}"; do
  oldBuilt[$bench]=1
  build "$oldBuild" "$bench" || { oldBuilt[$bench]=0; say "$bench: $old does not build it"; }
done

# The new side.
if [ -n "$new" ]; then
  refTree "$new"
  [ -z "$source" ] || writeNewSourceTargets "$refs/$new"
  configureTree "$new"
  newBuild="$refs/$new/build/release"
  newName=$new
else
  newBuild="$root/build/normal"
  [ -f "$newBuild/build.ninja" ] || cmake -S "$root" -B "$newBuild" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
  newName="$(git rev-parse --short=7 HEAD)$(git diff --quiet HEAD -- || echo +changes)"
fi
build "$newBuild" "${benches[@]}"

# Per benchmark target: the binaries to run, and the filter.
declare -A oldBin newBin filterOf
for spec in "${specs[@]}"; do
  bench=${spec%%:*}
  filter=""
  [ "$spec" = "$bench" ] || filter=${spec#*:}
  filterOf[$bench]=$filter
  oldBin[$bench]="$oldBuild/bench/$bench"
  newBin[$bench]="$newBuild/bench/$bench"
  if [ -n "$source" ]; then
    for side in "$oldBuild" "$newBuild"; do
      build "$side" "${bench}_compare" 2> "$side/${bench}_compare.log" ||
        die "$bench: $source's benchmark source does not build in $side ($side/${bench}_compare.log:" \
          "$(grep -m1 'error:' "$side/${bench}_compare.log" || echo 'see the log'))"
    done
    say "$bench: $source's benchmark source runs on both sides"
    oldBin[$bench]="$oldBuild/${bench}_compare"
    newBin[$bench]="$newBuild/${bench}_compare"
    continue
  fi
  wanted=$(listed "$newBuild/bench/$bench" "$filter")
  [ -n "$wanted" ] || die "$bench: the filter '$filter' names no benchmark of the new binary"
  missing=$wanted
  [ "${oldBuilt[$bench]}" = 0 ] || missing=$(comm -23 <(echo "$wanted") <(listed "$oldBuild/bench/$bench" "$filter"))
  if [ -n "$missing" ] || [ "$forceNewSource" = 1 ]; then
    [ -z "$missing" ] || say "$bench: $old lacks $(echo "$missing" | wc -l) of the benchmarks (e.g. $(echo "$missing" | head -1))"
    if build "$oldBuild" "${bench}_compare" 2> "$oldBuild/${bench}_compare.log"; then
      say "$bench: the new benchmark source, built against $old's library, runs as the old binary"
      oldBin[$bench]="$oldBuild/${bench}_compare"
    else
      [ "${oldBuilt[$bench]}" = 1 ] || die "$bench: neither $old's nor the new source builds against $old"
      say "$bench: the new benchmark source does not build against $old's interface" \
        "($oldBuild/${bench}_compare.log: $(grep -m1 'error:' "$oldBuild/${bench}_compare.log" || echo 'see the log'));" \
        "comparing only the benchmarks $old has"
      [ -n "$(comm -12 <(echo "$wanted") <(listed "$oldBuild/bench/$bench" "$filter"))" ] ||
        die "$bench: $old has none of the benchmarks the filter names: nothing to compare"
    fi
  fi
done
[ "$buildOnly" = 0 ] || exit 0

# jemalloc as the plugin sets it.
jemallocEnv=()
if [[ ",$allocators," == *,jemalloc,* ]]; then
  jemalloc=$(ldconfig -p | awk '/libjemalloc\.so\.2 .*x86-64/ {print $NF; exit}')
  [ -n "$jemalloc" ] || jemalloc=$(ls /usr/lib/*/libjemalloc.so.2 2>/dev/null | head -1)
  [ -n "$jemalloc" ] || die "no libjemalloc.so.2 (install libjemalloc2)"
  conf=$(newFile pkg/malloc_conf.cc)
  mallocConf=$(echo "$conf" | tr '\n' ' ' | grep -o 'const char\* malloc_conf = *\("[^"]*" *\)*;' |
    grep -o '"[^"]*"' | tr -d '"\n')
  [ -n "$mallocConf" ] || die "no malloc_conf string in pkg/malloc_conf.cc"
  setting=$(echo "$conf" | sed -n 's/.*kGiveBackAtOnceSetting = "\([^"]*\)".*/\1/p')
  value=$(echo "$conf" | sed -n 's/.*kGiveBackAtOnce = size_t{\([0-9]*\)} << \([0-9]*\);.*/\1 << \2/p')
  [ -n "$setting" ] && [ -n "$value" ] || die "pkg/malloc_conf.cc's arena setting not found"
  shimDir="$refs/jemalloc-setting"
  mkdir -p "$shimDir"
  cat > "$shimDir/setting.c.new" <<EOF
/* Made by scripts/bench-compare.sh: what pkg/malloc_conf.cc sets at start. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>
int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
__attribute__((constructor)) static void set(void) {
  size_t value = (size_t)$value;
  int err = mallctl("$setting", NULL, NULL, &value, sizeof value);
  if (err != 0) fprintf(stderr, "bench-compare: $setting refused: %s\n", strerror(err));
}
EOF
  if ! cmp -s "$shimDir/setting.c.new" "$shimDir/setting.c" || [ ! -f "$shimDir/setting.so" ]; then
    mv "$shimDir/setting.c.new" "$shimDir/setting.c"
    cc -O2 -shared -fPIC -o "$shimDir/setting.so" "$shimDir/setting.c" "$jemalloc"
  fi
  rm -f "$shimDir/setting.c.new"
  jemallocEnv=(env "LD_PRELOAD=$jemalloc:$shimDir/setting.so" "MALLOC_CONF=$mallocConf")
  say "jemalloc: LD_PRELOAD=$jemalloc:$shimDir/setting.so MALLOC_CONF=$mallocConf ($setting = $value)"
fi

[ -n "$out" ] || out="$root/build/bench-compare/$old-$newName-$(date -u +%Y%m%dT%H%M%S)"
mkdir -p "$out"
say "runs in $out"
for alloc in ${allocators//,/ }; do
  case $alloc in
    glibc) envCmd=() ;;
    jemalloc) envCmd=("${jemallocEnv[@]}") ;;
    *) die "allocator $alloc: glibc or jemalloc" ;;
  esac
  for ((round = 1; round <= runs; round++)); do
    if ((round % 2)); then order="old new"; else order="new old"; fi
    for bench in "${benches[@]}"; do
      # One filter for the whole run, or (-p) one per benchmark both binaries have, each of its
      # name alone.
      filters=("${filterOf[$bench]}")
      if [ "$paired" = 1 ]; then
        mapfile -t filters < <(comm -12 <(listed "${oldBin[$bench]}" "${filterOf[$bench]}") \
          <(listed "${newBin[$bench]}" "${filterOf[$bench]}") | sed 's/[][().*+?^$|\\{}]/\\&/g; s/.*/^&$/')
        [ ${#filters[@]} -gt 0 ] || die "$bench: no benchmark the filter names is in both binaries"
      fi
      for ((f = 0; f < ${#filters[@]}; f++)); do
        for side in $order; do
          if [ $side = old ]; then bin=${oldBin[$bench]}; else bin=${newBin[$bench]}; fi
          file="$out/$alloc.$bench.$side.$round.json"
          [ "$paired" = 0 ] || file="$out/$alloc.$bench.$side.$round.$f.part"
          say "$alloc round $round/$runs: $bench${filters[$f]:+ ${filters[$f]}}, $side"
          # shellcheck disable=SC2086
          ${BENCH_PREFIX:-} ${envCmd[@]+"${envCmd[@]}"} "$bin" ${filters[$f]:+--benchmark_filter="${filters[$f]}"} \
            --benchmark_format=json --benchmark_out="$file" --benchmark_out_format=json \
            ${extra[@]+"${extra[@]}"} > /dev/null 2> "$file.err" || { cat "$file.err" >&2; die "$bin failed"; }
          grep -h 'bench-compare' "$file.err" >&2 || true
        done
      done
      if [ "$paired" = 1 ]; then
        # The round's parts as one run's file per side.
        for side in old new; do
          python3 - "$out/$alloc.$bench.$side.$round.json" "$out/$alloc.$bench.$side.$round".*.part <<'EOF2'
import json, sys
runs = [json.load(open(p)) for p in sys.argv[2:]]
json.dump({"context": runs[0]["context"], "benchmarks": [b for r in runs for b in r["benchmarks"]]},
          open(sys.argv[1], "w"), indent=1)
EOF2
          rm -f "$out/$alloc.$bench.$side.$round".*.part
        done
      fi
    done
  done
done

python3 - "$out" "$old" "$newName" "$counter" "$allocators" "${benches[@]}" <<'EOF'
import json, statistics, sys, os, re
out, old, new, counter, allocators, benches = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6:]

def figures(path):
    """Each benchmark's figure in one run: its real time (ms) or the counter, the median of its repetitions."""
    runs = {}
    unit = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        if counter:
            if counter not in b:
                continue
            v = b[counter]
        else:
            v = b["real_time"] * unit[b.get("time_unit", "ns")]
        runs.setdefault(name, []).append(v)
    return {k: statistics.median(v) for k, v in runs.items()}

what = counter if counter else "real time, ms"
for alloc in allocators.split(","):
    for bench in benches:
        rounds = sorted(int(m.group(1)) for f in os.listdir(out)
                        if (m := re.fullmatch(re.escape(f"{alloc}.{bench}.old.") + r"(\d+)\.json", f)))
        if not rounds:
            continue
        olds = [figures(f"{out}/{alloc}.{bench}.old.{r}.json") for r in rounds]
        news = [figures(f"{out}/{alloc}.{bench}.new.{r}.json") for r in rounds]
        names = [n for n in news[0] if any(n in o for o in olds)]
        only_new = [n for n in news[0] if n not in names]
        print(f"\n{bench}, {alloc}: {old} against {new}, {len(rounds)} rounds alternated ({what}: medians; new/old: "
              "median of the rounds' ratios, and their range)")
        width = max([len(n) for n in names] + [9])
        print(f"{'benchmark':<{width}}  {'old':>10}  {'new':>10}  {'new/old':>7}  range")
        for n in names:
            o = [r[n] for r in olds if n in r]
            w = [r[n] for r in news if n in r]
            ratios = [b / a for a, b in zip((r.get(n) for r in olds), (r.get(n) for r in news)) if a and b]
            if not ratios:
                continue
            print(f"{n:<{width}}  {statistics.median(o):>10.4g}  {statistics.median(w):>10.4g}  "
                  f"{statistics.median(ratios):>7.3f}  {min(ratios):.3f}-{max(ratios):.3f}")
        for n in only_new:
            print(f"{n:<{width}}  {'(not in old)':>10}")
EOF
