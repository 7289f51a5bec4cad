#!/usr/bin/env bash
# The fixed cost of `tarncov run`: an empty main run natively and under
# tarncov (starting its private tarn-host, building the coverage tree,
# recording, reporting, stopping the host), in an optimised tree without
# sanitizers. Runs are interleaved; medians (and the fastest and slowest)
# of RUNS each.
#
#   bench/frontend_run.sh [BUILD_DIR] [RUNS]     (defaults: build/bench-frontend, 21)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench-frontend}
runs=${2:-21}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSCCP_SANITIZE=OFF -DSCCP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target tarncov >/dev/null
program=$PWD/$build/empty_O0
${CC:-gcc} -O0 -g tests/fixtures/runtime/empty.c -o "$program"
tarncov=$PWD/$build/bin/tarncov
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

now_ns() { date +%s%N; }
# Milliseconds one run of the command takes; the command must exit 0.
time_ms() {
  local start end
  start=$(now_ns)
  "$@" >/dev/null 2>&1
  end=$(now_ns)
  echo $(( (end - start) / 1000 ))
}

declare -a native quiet reports
for ((i = 0; i < runs; ++i)); do
  native+=("$(time_ms "$program")")
  quiet+=("$(time_ms "$tarncov" run --quiet -- "$program")")
  reports+=("$(time_ms "$tarncov" run --xml "$out/r.xml" --json "$out/r.json" --lcov "$out/r.info" \
    --cobertura "$out/c.xml" --html "$out/html" -- "$program")")
done

# median, min and max (in ms with one decimal) of microsecond figures
stats() {
  sort -n | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "median %7.1f ms   (min %.1f, max %.1f)\n", m / 1000, v[1] / 1000, v[NR] / 1000 }'
}
echo "empty main, $runs runs each ($(nproc) CPUs)"
printf '  native                                   '; printf '%s\n' "${native[@]}" | stats
printf '  tarncov run --quiet                      '; printf '%s\n' "${quiet[@]}" | stats
printf '  tarncov run, summary and all 5 formats   '; printf '%s\n' "${reports[@]}" | stats
echo "  (target for tarncov run, host start-up included: 150 ms)"
