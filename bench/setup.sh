#!/usr/bin/env bash
# Set-up of generated field trials (bench/field_trial.R) through zk_data,
# phase by phase, beside the bare library calls on the same matrices; then
# one trial again with 8 busy processes beside it, which this script starts
# and stops. Builds bench_setup in build/bench-release (R's optimisation
# flags). A few minutes; run it on an otherwise idle machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench-release"
mkdir -p "$build"
cmake -S "$root/bench" -B "$build" -DCMAKE_BUILD_TYPE= > "$build.cmake.log" 2>&1 ||
  { cat "$build.cmake.log"; exit 1; }
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target bench_setup >> "$build.cmake.log" 2>&1 ||
  { cat "$build.cmake.log"; exit 1; }
bench="$build/bench_setup"
trial="$root/bench/field_trial.R"

echo "bench_setup: set-up of field trials, seconds (best of 3), $(nproc) cores"
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "trial: replicates of rows x columns, rows and columns within replicates random or fixed, AR1 x AR1"
echo "first = the first zk_data call of the process (maxit = 0), which meets fresh memory everywhere, as a"
echo "user's single call does; whole = best call; engine phases: read request, designs (allocation, legal interchanges,"
echo "W1, W2), mixed-model matrix, Schur complement, C = W1'SW1, Moore-Penrose inverse (dsyevd + rebuild);"
echo "bare: solver Schur complement and dsyevd (1 thread / all threads), product W1'SW1 through BLAS axpy;"
echo "ratio = whole / (best bare Schur + bare product + best bare dsyevd); peak MB (getrusage maxrss of"
echo "the whole process, R included) against ref MB = S (n x n) plus three p x p matrices"
echo
printf '%5s %5s %4s %-6s | %7s %7s | %6s %6s %6s %6s %6s %6s | %13s %6s %13s | %5s | %6s %6s\n' \
  n p W2 rowcol first whole read design ssp schur C inv "bare schur" prod "bare dsyevd" ratio peak ref
# rows per replicate, columns per replicate (varieties = their product), replicates, random
for trial_args in "20 5 5 1" "20 5 5 0" "20 20 5 1" "20 20 5 0" "20 50 2 1" "25 40 5 1" "25 40 5 0"; do
  "$bench" "$trial" $trial_args 3
done

# One trial below and one above the order from which the decomposition may
# use the whole team.
busy_run() {
  local trial_args=$1 idle busy pids=()
  echo
  echo "busy machine: trial $trial_args alone, then with 8 busy processes beside it"
  idle=$("$bench" "$trial" $trial_args 3 setup-only)
  for _ in 1 2 3 4 5 6 7 8; do
    timeout 600 sh -c 'while :; do :; done' &
    pids+=($!)
  done
  sleep 2
  busy=$("$bench" "$trial" $trial_args 3 setup-only)
  echo "busy processes running: $(ps -o pid= -p "$(IFS=,; echo "${pids[*]}")" | wc -l)"
  kill "${pids[@]}" 2> /dev/null || true
  wait "${pids[@]}" 2> /dev/null || true
  echo "idle: $idle"
  echo "busy: $busy"
  # the whole set-up: the second figure of the second field (the best call)
  awk -v a="$(echo "$idle" | awk -F'|' '{split($2, t, " "); print t[2]}')" \
      -v b="$(echo "$busy" | awk -F'|' '{split($2, t, " "); print t[2]}')" \
    'BEGIN { printf "whole set-up busy / idle: %.2f (goal <= 5)\n", b / a }'
}
trap 'pkill -P $$ -f "while :; do :; done" 2> /dev/null || true' EXIT
busy_run "20 20 5 1"   # n = 2000, p = 400
busy_run "20 50 2 1"   # n = 2000, p = 1000
