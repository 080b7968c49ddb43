#!/usr/bin/env bash
# Large fields against an earlier engine (default: commit 8717b85), side by
# side in one R process. Builds that commit once into build/rlib-<commit>
# from its files (git archive into build/ref-<commit>), then runs
# bench/large-fields.R on the engine installed in build/rlib (or $ZK_LIB)
# and the earlier one, alternating their calls.
#
#   bash bench/reference.sh [--commit C] [--reps N] [--sizes 10000,15000] [--quick]
#
# Tens of minutes at the default sizes (each set-up at 15000 plots takes
# most of a minute); --quick runs 2000 and 5000 plots with one call each.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
commit=8717b85
pass=()
while [ $# -gt 0 ]; do
  case "$1" in
    --commit) commit=$2; shift 2 ;;
    *) pass+=("$1"); shift ;;
  esac
done
src="$root/build/ref-$commit"
lib="$root/build/rlib-$commit"
if [ ! -f "$lib/zelk/libs/zelk.so" ]; then
  rm -rf "$src"
  mkdir -p "$src" "$lib"
  git -C "$root" archive "$commit" | tar -x -C "$src"
  echo "building $commit into $lib"
  MAKEFLAGS=-j3 R CMD INSTALL --no-test-load --library="$lib" "$src" > "$lib.log" 2>&1 ||
    { tail -30 "$lib.log"; exit 1; }
fi
new=${ZK_LIB:-$root/build/rlib}
Rscript "$root/bench/large-fields.R" "$new/zelk/libs/zelk.so" "$lib/zelk/libs/zelk.so" "${pass[@]}"
