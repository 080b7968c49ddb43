#!/usr/bin/env bash
# Builds the benchmarks in build/bench-release (R's optimisation flags) and runs them:
# bench_updates (the four-step updates per proposal, and their guard) and bench_search
# (the searches' rank-two path against the four-step path, n = 2000, t = 100, 400, 1000).
# Takes a few minutes; run it on an otherwise idle machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench-release"
mkdir -p "$root/build"
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$root/bench" -B "$build" -DCMAKE_BUILD_TYPE= > "$build.cmake.log" 2>&1 ||
  { cat "$build.cmake.log"; exit 1; }
cmake --build "$build" -j "$jobs" >> "$build.cmake.log" 2>&1 || { cat "$build.cmake.log"; exit 1; }
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
echo
"$build/bench_updates"
echo
"$build/bench_search"
