#!/usr/bin/env bash
# Builds and installs the package from a clean tree, then runs every test:
# the C++ unit tests (plain and with AddressSanitizer/UBSan/LeakSanitizer),
# the multi-thread ones again under ThreadSanitizer, the R tests against
# the installed package, configure's own tests, and R CMD check of the built
# source package.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build="$root/build"
lib="$build/rlib"
mkdir -p "$lib"
jobs=$(nproc 2>/dev/null || echo 2)
status=0
passed=0
failed=0

count_gtest() {  # adds a gtest run's counts from its XML report
  local xml=$1
  if [ -f "$xml" ]; then
    local t f
    t=$(grep -o '<testsuites tests="[0-9]*" failures="[0-9]*"' "$xml" | sed 's/[^0-9 ]//g')
    set -- $t
    passed=$((passed + $1 - $2))
    failed=$((failed + $2))
  fi
}

count_line() {  # label output: adds the counts of the line "label: N passed, M failed"
  local counts
  counts=$(echo "$2" | sed -n "s/^$1: \([0-9]*\) passed, \([0-9]*\) failed.*/\1 \2/p" | tail -n 1)
  if [ -n "$counts" ]; then
    set -- $counts; passed=$((passed + $1)); failed=$((failed + $2))
  else
    failed=$((failed + 1))
  fi
}

# Development builds compile with warnings on, and with the C++ library's
# assertions that hardened distributions turn on; the package's own
# Makevars keeps to portable flags.
devmk="$build/Makevars.dev"
echo 'CXX17FLAGS += -Wall -Wextra -D_GLIBCXX_ASSERTIONS' > "$devmk"

echo "== R CMD INSTALL"
if ! R_MAKEVARS_USER="$devmk" MAKEFLAGS="-j$jobs" R CMD INSTALL --preclean --no-test-load --library="$lib" . > "$build/install.log" 2>&1; then
  cat "$build/install.log"; echo "R CMD INSTALL failed"; exit 1
fi
# Object files must not linger in the source tree between builds.
find src -name '*.o' -delete; rm -f src/*.so

for variant in plain san; do
  echo "== C++ tests ($variant)"
  flags="-DCMAKE_BUILD_TYPE=RelWithDebInfo"
  [ "$variant" = san ] && flags="-DCMAKE_BUILD_TYPE=Debug -DZK_SANITIZE=ON"
  if cmake -S tests/cpp -B "$build/$variant" $flags > "$build/cmake-$variant.log" 2>&1 &&
     cmake --build "$build/$variant" -j "$jobs" >> "$build/cmake-$variant.log" 2>&1; then
    rm -f "$build/$variant/gtest.xml"
    (cd "$build/$variant" && GTEST_OUTPUT="xml:$build/$variant/gtest.xml" ctest --output-on-failure) || status=1
    count_gtest "$build/$variant/gtest.xml"
  else
    cat "$build/cmake-$variant.log"; echo "C++ build ($variant) failed"; status=1; failed=$((failed + 1))
  fi
done

echo "== C++ race check (ThreadSanitizer)"
# A race report fails the check even when every test passes: count it apart.
rm -f "$build"/tsan/race-*.xml
if ! bash tools/race-check.sh "$build/tsan"; then
  status=1; failed=$((failed + 1))
fi
for xml in "$build"/tsan/race-*.xml; do count_gtest "$xml"; done

echo "== R tests"
rout=$(OMP_WAIT_POLICY=passive R_LIBS="$lib" Rscript tools/run-r-tests.R 2>&1); rc=$?
echo "$rout"
[ $rc -eq 0 ] || status=1
count_line "R tests" "$rout"

echo "== configure"
cout=$(bash tools/test-configure.sh 2>&1); rc=$?
echo "$cout"
[ $rc -eq 0 ] || status=1
count_line "configure tests" "$cout"

echo "== R CMD check"
# The source package as R builds it, checked with its own flags and tests,
# offline (no manual, suggested packages not forced). Any WARNING or ERROR
# fails the run; NOTEs are listed.
check="$build/check"
rm -rf "$check"; mkdir -p "$check"
(cd "$check" && R CMD build --no-build-vignettes "$root" > build.log 2>&1 &&
  MAKEFLAGS="-j$jobs" OMP_WAIT_POLICY=passive _R_CHECK_FORCE_SUGGESTS_=false \
    R CMD check --no-manual zelk_*.tar.gz > check.log 2>&1) || true
verdict=$(grep '^Status:' "$check/check.log" 2>/dev/null | tail -n 1)
echo "${verdict:-R CMD check gave no status}"
grep -B1 -A6 '\.\.\. \(NOTE\|WARNING\|ERROR\)$' "$check/check.log" 2>/dev/null
if [ -z "$verdict" ] || echo "$verdict" | grep -q 'WARNING\|ERROR'; then
  [ -f "$check/check.log" ] && tail -n 40 "$check/check.log" || cat "$check/build.log"
  echo "R CMD check failed"; status=1; failed=$((failed + 1))
fi

echo "tests: $passed passed, $failed failed"
exit $status
