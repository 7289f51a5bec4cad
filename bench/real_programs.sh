#!/usr/bin/env bash
# Covering real programs through tarn-host: builds the programs and runs
# bench/real_programs (the driver) on each, printing one table per program.
#
#   bench/real_programs.sh [BUILD_DIR] [RUNS]     (scripts/bench real)
#
# BUILD_DIR (default build/bench-real) is an optimised tree without
# sanitizers, with -g so that its test program has line tables;
# BUILD_DIR-gcov is a second tree of the project built with --coverage for
# the test program's gcov time. Debian's bzip2 sources are fetched with
# `apt-get source` into BUILD_DIR/real-cache (scripts/bootstrap bench adds
# the deb-src entry) and built there at -O0 -g and -O2 -g, each also with
# --coverage. bzip2 compresses a generated, deterministic 4 MiB text file.
# Programs:
#   empty main    fixed cost: read the program, build the tree, arm, run,
#                 report
#   generated     1,000 generated functions, 20,000 steps, each function
#                 called once (bench/model_bench_program.cmake); again with
#                 727 of them called (about 12,000 statements run)
#   bzip2 -O0/-O2 a real C program from Debian's sources
#   coverage_test one of the project's own GoogleTest programs (-O3 -g),
#                 run whole
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build/bench-real}
runs=${2:-5}
gcov_build=$build-gcov
cache=$root/$build/real-cache
cc=${CC:-gcc}

scripts/bootstrap bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSCCP_SANITIZE=OFF -DSCCP_BUILD_TESTS=ON \
  -DCMAKE_C_FLAGS=-g -DCMAKE_CXX_FLAGS=-g >/dev/null
cmake --build "$build" -j "$(nproc)" --target real_programs coverage_test >/dev/null
cov_flags="-g --coverage"
cmake -S . -B "$gcov_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSCCP_SANITIZE=OFF -DSCCP_BUILD_TESTS=ON \
  "-DCMAKE_C_FLAGS=$cov_flags" "-DCMAKE_CXX_FLAGS=$cov_flags" "-DCMAKE_EXE_LINKER_FLAGS=$cov_flags" \
  "-DCMAKE_SHARED_LINKER_FLAGS=$cov_flags" >/dev/null
cmake --build "$gcov_build" -j "$(nproc)" --target coverage_test >/dev/null

mkdir -p "$cache"
if [ ! -d "$cache/src" ]; then
  rm -rf "$cache/fetch" && mkdir -p "$cache/fetch"
  (cd "$cache/fetch" && apt-get source -qq bzip2 >/dev/null 2>&1)
  mv "$cache/fetch"/bzip2-*/ "$cache/src"
  rm -rf "$cache/fetch"
fi
bz_sources=(blocksort.c huffman.c crctable.c randtable.c compress.c decompress.c bzlib.c bzip2.c)
build_bzip2() {  # NAME FLAGS...
  local out=$cache/$1
  shift
  [ -x "$out/bzip2" ] && return
  rm -rf "$out" && mkdir -p "$out"
  # One object per source in $out, so a --coverage build writes its
  # counters there.
  (cd "$out" && for s in "${bz_sources[@]}"; do
     "$cc" "$@" -D_FILE_OFFSET_BITS=64 -Wno-unused-result -c "$cache/src/$s" -o "${s%.c}.o"
   done && "$cc" "$@" ./*.o -o bzip2)
}
build_bzip2 bzip2-O0 -O0 -g
build_bzip2 bzip2-O2 -O2 -g
build_bzip2 bzip2-O0-gcov -O0 -g --coverage
build_bzip2 bzip2-O2-gcov -O2 -g --coverage

build_empty() {  # NAME FLAGS...
  local out=$cache/$1
  shift
  [ -x "$out/empty" ] && return
  rm -rf "$out" && mkdir -p "$out"
  printf 'int main(void) { return 0; }\n' > "$out/empty.c"
  (cd "$out" && "$cc" "$@" -c empty.c -o empty.o && "$cc" "$@" empty.o -o empty)
}
build_empty empty -O0 -g
build_empty empty-gcov -O0 -g --coverage

# The program model benchmark's generated C program, 1,000 functions of
# about 20 steps (20,000 steps in all), each called once: the size the
# targets are set for.
# A second build calls only the first 727 functions: about 12,000 distinct
# statements run, the run the added-time target is set for.
build_generated() {  # NAME CALLED FLAGS...
  local out=$cache/$1 called=$2
  shift 2
  [ -x "$out/generated" ] && return
  rm -rf "$out" && mkdir -p "$out"
  cmake -DOUT="$out/generated.c" -DFUNCTIONS=1000 -DCALLED="$called" -P bench/model_bench_program.cmake
  (cd "$out" && "$cc" "$@" -c generated.c -o generated.o && "$cc" "$@" generated.o -o generated)
}
build_generated generated 1000 -O0 -g
build_generated generated-gcov 1000 -O0 -g --coverage
build_generated generated-12k 727 -O0 -g
build_generated generated-12k-gcov 727 -O0 -g --coverage

# 4 MiB of words from a fixed seed: compressible like text, the same bytes
# on every machine.
work=$cache/work
mkdir -p "$work"
if [ ! -f "$work/data" ]; then
  python3 - "$work/data" <<'EOF'
import random, sys
rng = random.Random(20261212)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
         for _ in range(5000)]
out, size = [], 0
while size < 4 << 20:
    line = " ".join(rng.choice(words) for _ in range(rng.randint(4, 14))) + "\n"
    out.append(line)
    size += len(line)
open(sys.argv[1], "w").write("".join(out)[: 4 << 20])
EOF
fi

driver=$build/bin/real_programs
host=$build/bin/tarn-host
echo "Medians of $runs runs each (the three kinds interleaved), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)."
echo
"$driver" --host "$host" --runs "$runs" --name "empty main (-O0 -g): fixed cost" \
  --native "$cache/empty/empty" --gcov "$cache/empty-gcov/empty" --gcda-dir "$cache/empty-gcov"
# The generated program and bzip2 in both breakpoint modes: one at every
# step address, one per basic block (the default).
for mode in statements leaders; do
  "$driver" --host "$host" --runs "$runs" --breakpoints $mode \
    --name "generated C program, 1,000 functions called once (-O0 -g), breakpoints=$mode" \
    --native "$cache/generated/generated" --gcov "$cache/generated-gcov/generated" --gcda-dir "$cache/generated-gcov"
  for o in O0 O2; do
    "$driver" --host "$host" --runs "$runs" --breakpoints $mode \
      --name "bzip2 1.0.8 (Debian), -$o -g: compress 4 MiB, breakpoints=$mode" --cwd "$work" \
      --native "$cache/bzip2-$o/bzip2" --gcov "$cache/bzip2-$o-gcov/bzip2" --gcda-dir "$cache/bzip2-$o-gcov" \
      -- -kf data
  done
done
"$driver" --host "$host" --runs "$runs" \
  --name "generated C program, 727 of its 1,000 functions called (-O0 -g): about 12,000 statements run" \
  --native "$cache/generated-12k/generated" --gcov "$cache/generated-12k-gcov/generated" \
  --gcda-dir "$cache/generated-12k-gcov"
"$driver" --host "$host" --runs "$runs" --name "coverage_test (the project's GoogleTest program, -O3 -g, run whole)" \
  --cwd "$work" --native "$build/bin/coverage_test" --gcov "$gcov_build/bin/coverage_test" \
  --gcda-dir "$root/$gcov_build" -- --gtest_brief=1
