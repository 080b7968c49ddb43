#!/usr/bin/env bash
# Data-race check of the engine's OpenMP regions: builds the C++ tests with
# clang's ThreadSanitizer on LLVM's OpenMP runtime (-DZK_TSAN=ON; libarcher
# tells the sanitizer about the runtime's barriers and critical sections) and
# runs every suite whose code opens a parallel region (the searches, the
# interchange and its four-step reference, the criteria, the legal-pair table,
# the set-up's team sizing and decompositions, the run driver) with 4 and 8
# threads, then 4 outer threads with nested teams of 2. Fails on any sanitizer report or test failure; each
# run's whole output (race-N.log) and gtest report (race-N.xml) stay in the
# build folder.
#
#   tools/race-check.sh [build-dir]        (default build/tsan)
#   ZK_RACE_FILTER='Search.*' tools/race-check.sh      (other gtest filter)
#
# Needs clang, libclang-rt-14-dev, libomp-14-dev and the reference BLAS and
# LAPACK (libblas3, liblapack3); tools/install-deps.sh installs them all.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/tsan}
filter=${ZK_RACE_FILTER:-'Search.*:Dispatch.*:Tabu.*:NullMove.*:Proposal.*:Interchange.*:Updates.*:UpdateParallel.*:Criteria.*:Exactness.*:SwapBlocksTest.*:SetupThreads.*:TeamForOrder.*:ZkCTest.*:ZkWorkTest.*:Interrupts.*'}
jobs=$(nproc 2>/dev/null || echo 2)

for tool in clang clang++ cmake ctest; do
  command -v "$tool" > /dev/null || { echo "race-check: $tool not found"; exit 2; }
done

echo "== build ($build)"
mkdir -p "$build"
if ! { CC=clang CXX=clang++ cmake -S "$root/tests/cpp" -B "$build" \
         -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_TSAN=ON &&
       cmake --build "$build" -j "$jobs"; } > "$build/build.log" 2>&1; then
  cat "$build/build.log"; echo "race-check: build failed"; exit 2
fi

passed=0
failed=0
# OMP_NUM_THREADS and OMP_MAX_ACTIVE_LEVELS of each run; the test's own
# environment (libraries, tool, sanitizer options) comes from CMake.
for run in "4 1" "8 1" "4,2 2"; do
  set -- $run
  log="$build/race-$1.log"
  rm -f "$build/race-$1.xml"
  (cd "$build" && OMP_NUM_THREADS=$1 OMP_MAX_ACTIVE_LEVELS=$2 GTEST_FILTER=$filter \
     GTEST_OUTPUT="xml:$build/race-$1.xml" ctest -V) > "$log" 2>&1
  rc=$?
  reports=$(grep -c 'WARNING: ThreadSanitizer' "$log")
  tests=$(grep -oE '\[  PASSED  \] [0-9]+ tests?' "$log" | grep -oE '[0-9]+')
  if [ "$rc" -eq 0 ] && [ "$reports" -eq 0 ] && grep -q 'Archer detected' "$log"; then
    echo "OMP_NUM_THREADS=$1: ${tests:-0} tests, no race reported"
    passed=$((passed + 1))
  else
    grep -q 'Archer detected' "$log" || echo "OMP_NUM_THREADS=$1: libarcher did not load"
    echo "OMP_NUM_THREADS=$1: exit $rc, $reports sanitizer report(s); see $log"
    grep -E 'SUMMARY: ThreadSanitizer|\[  FAILED  \]' "$log" | sort | uniq -c
    failed=$((failed + 1))
  fi
done
if [ "$failed" -eq 0 ]; then
  echo "race-check: all $passed runs clean"
else
  echo "race-check: $failed of $((passed + failed)) runs failed"
  exit 1
fi
