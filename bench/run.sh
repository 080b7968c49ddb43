#!/usr/bin/env bash
# Builds the benchmarks in build/bench-release (R's optimisation flags) and runs them:
# bench_updates (the four-step reference updates per proposal, and their guard),
# bench_search (the searches against the four-step path, n = 2000, t = 100, 400, 1000)
# and bench_goals (the searches against today's judging path: settled descent,
# multi-thread descent, tabu+rw). Takes several minutes; run it on an otherwise idle
# machine.
#
#   bench/run.sh [--quick]   (--quick: t = 100 and 400 only, shorter runs: a check of
#                             the programs, not figures to quote)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench-release"
quick=()
sizes=()
if [ "${1:-}" = "--quick" ]; then
  quick=(--quick)
  sizes=(100 400)
elif [ $# -gt 0 ]; then
  echo "usage: bench/run.sh [--quick]" >&2
  exit 2
fi
mkdir -p "$root/build"
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$root/bench" -B "$build" -DCMAKE_BUILD_TYPE= > "$build.cmake.log" 2>&1 ||
  { cat "$build.cmake.log"; exit 1; }
cmake --build "$build" -j "$jobs" >> "$build.cmake.log" 2>&1 || { cat "$build.cmake.log"; exit 1; }
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
echo
"$build/bench_updates" "${sizes[@]}"
echo
"$build/bench_search" "${sizes[@]}"
echo
"$build/bench_goals" "${quick[@]}"
