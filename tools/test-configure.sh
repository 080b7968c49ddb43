#!/usr/bin/env bash
# Runs ./configure in a copy of the package tree against small stand-in
# libraries, and checks what it says and the src/Makevars it writes: a
# library that links but that the loader cannot find stops configure, naming
# the remedies; each remedy lets it pass; a library whose test program
# fails is refused; flag text with characters special
# to sed or to the shell reaches src/Makevars as given; a command
# substitution in the flags is never run and is refused; an interrupted
# configure stops; a compiler whose programs cannot run here is taken for a
# cross-compiler and the libraries are only linked.
# Prints "configure tests: N passed, M failed"; exits non-zero on a failure.
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
real_home=$(R RHOME)
cc=$(R CMD config CC)
passed=0
failed=0

# ---- the package tree, without builds or version control -------------------
pkg="$work/pkg"
mkdir -p "$pkg"
cp "$root/configure" "$pkg/"
cp -R "$root/src" "$pkg/src"
find "$pkg/src" \( -name '*.o' -o -name '*.so' -o -name Makevars \) -delete

# ---- stand-in libraries, on no loader path ----------------------------------
lib="$work/lib"
mkdir -p "$lib"
cat >"$work/mumps.c" <<'C'
#include <dmumps_c.h>
void dmumps_c(DMUMPS_STRUC_C *id) { (void)id; }
C
cat >"$work/lapacke.c" <<'C'
int LAPACKE_dsyevd_work(int layout, char jobz, char uplo, int n, double *a, int lda,
                        double *w, double *work, int lwork, int *iwork, int liwork) {
  (void)layout; (void)jobz; (void)uplo; (void)lda; (void)work; (void)lwork;
  (void)iwork; (void)liwork;
  if (n == 1) w[0] = a[0], a[0] = 1.0;
  return INFO;
}
C
cat >"$work/blas.c" <<'C'
void cblas_dsyrk(int order, int uplo, int trans, int n, int k, double alpha,
                 const double *a, int lda, double beta, double *c, int ldc) {
  (void)order; (void)uplo; (void)trans; (void)n; (void)k; (void)lda; (void)ldc;
  c[0] = alpha * a[0] * a[0] + beta * c[0];
}
int openblas_get_parallel(void) { return PARALLEL; }
C
build_lib() {  # name source [flags]: lib<name>.so in $lib
  local name=$1 src=$2; shift 2
  $cc -shared -fPIC "$@" "$src" -o "$lib/lib$name.so" || { echo "cannot build lib$name.so"; exit 1; }
}
build_lib zkmumps "$work/mumps.c" -I/usr/include/mumps_seq
build_lib zklapacke "$work/lapacke.c" -DINFO=0
build_lib zkbadlapacke "$work/lapacke.c" -DINFO=1
build_lib zkblas "$work/blas.c" -DPARALLEL=2
build_lib zkpblas "$work/blas.c" -DPARALLEL=1
# A folder whose name holds characters special to sed and to the shell.
odd="$work/R&D|lib\\1"
mkdir -p "$odd"
cp "$lib/libzklapacke.so" "$odd/libzkodd.so"

# ---- an R whose compiler is a wrapper, for the interrupt and cross cases ---
fake="$work/rhome"
mkdir -p "$fake/bin"
cat >"$fake/bin/R" <<SH
#!/bin/sh
if test "\$1 \$2 \$3" = "CMD config CC"; then echo "$work/cc-wrapper"; exit 0; fi
R_HOME="$real_home" exec "$real_home/bin/R" "\$@"
SH
# ZK_CC_MODE=interrupt: sends configure SIGTERM while it compiles the MUMPS
# test; ZK_CC_MODE=cross: leaves every program it links unable to run here.
cat >"$work/cc-wrapper" <<SH
#!/bin/sh
out=; prev=
for a in "\$@"; do test "\$prev" = -o && out=\$a; prev=\$a; done
$cc "\$@" || exit \$?
case "\$ZK_CC_MODE" in
  interrupt) grep -q dmumps_c "\$out.c" && kill -TERM \$PPID ;;
  cross) chmod a-x "\$out" ;;
esac
exit 0
SH
chmod +x "$fake/bin/R" "$work/cc-wrapper"

# ---- running configure and checking -------------------------------------------
# configure_with [VAR=value ...]: runs configure in the copy as R CMD INSTALL
# does; sets rc, and leaves its output in $work/out and $work/err.
configure_with() {
  rm -f "$pkg/src/Makevars"
  (cd "$pkg" && env "$@" R CMD sh ./configure) >"$work/out" 2>"$work/err"
  rc=$?
}
# configure_fake mode [VAR=value ...]: the same through the wrapped compiler.
configure_fake() {
  local mode=$1; shift
  rm -f "$pkg/src/Makevars"
  rm -rf "$work/tmpdir"; mkdir -p "$work/tmpdir"
  (cd "$pkg" && env R_HOME="$fake" ZK_CC_MODE="$mode" TMPDIR="$work/tmpdir" "$@" sh ./configure) \
    >"$work/out" 2>"$work/err"
  rc=$?
}

problems=""
expect() {  # description command...: records the description when the command fails
  if ! "${@:2}"; then problems="$problems    $1"$'\n'; fi
}
says() { grep -qF -- "$1" "$work/err"; }
prints() { grep -qF -- "$1" "$work/out"; }
not() { ! "$@"; }
failed_run() { test "$rc" -ne 0; }
succeeded() { test "$rc" -eq 0; }
makevars_written() { test -f "$pkg/src/Makevars"; }
makevars_line() {  # variable text: the variable's line in src/Makevars holds text as given
  grep -F -- "$1 = " "$pkg/src/Makevars" 2>/dev/null | grep -qF -- "$2"
}
verdict() {  # name: counts the case
  if [ -z "$problems" ]; then
    passed=$((passed + 1)); echo "ok    $1"
  else
    failed=$((failed + 1)); echo "FAIL  $1 (exit status $rc)"
    printf '%s' "$problems"
    echo "  --- configure's output:"; sed 's/^/    /' "$work/out" "$work/err"
  fi
  problems=""
}

# A library that links but does not load, for each of the three: configure
# stops before writing src/Makevars, names the library, shows the loader's
# words and the remedies with the variable to change.
not_loadable() {  # what variable cflags_var cflags libs library
  local what=$1 var=$2
  configure_with "$3=$4" "$var=$5"
  expect "configure fails" failed_run
  expect "says that $what does not load" says "configure: $what links with $5 but its test program does not load:"
  expect "shows the loader's message naming $6" says "$6: cannot open shared object file"
  expect "names the loader path remedies" says "LD_LIBRARY_PATH, register it with ldconfig, or add -Wl,-rpath,<folder>"
  expect "names $var" says "to $var."
  expect "writes no src/Makevars" not makevars_written
  verdict "$what found at link time but not by the loader"
}
not_loadable MUMPS ZELK_MUMPS_LIBS ZELK_MUMPS_CFLAGS -I/usr/include/mumps_seq "-L$lib -lzkmumps" libzkmumps.so
not_loadable LAPACKE ZELK_LAPACKE_LIBS ZELK_LAPACKE_CFLAGS "" "-L$lib -lzklapacke" libzklapacke.so
not_loadable OpenBLAS ZELK_BLAS_LIBS ZELK_BLAS_CFLAGS "" "-L$lib -lzkblas" libzkblas.so

# The remedies the message names let configure pass.
configure_with ZELK_MUMPS_CFLAGS=-I/usr/include/mumps_seq ZELK_MUMPS_LIBS="-L$lib -lzkmumps" \
  LD_LIBRARY_PATH="$lib"
expect "configure succeeds" succeeded
expect "src/Makevars links the library" makevars_line PKG_LIBS "-L$lib -lzkmumps"
verdict "a library on LD_LIBRARY_PATH"
configure_with ZELK_BLAS_LIBS="-L$lib -Wl,-rpath,$lib -lzkblas"
expect "configure succeeds" succeeded
expect "src/Makevars links the library with its run path" makevars_line PKG_LIBS "-L$lib -Wl,-rpath,$lib -lzkblas"
verdict "a library with -Wl,-rpath in its variable"

# A BLAS that loads and runs but is not the OpenMP build is refused.
configure_with ZELK_BLAS_LIBS="-L$lib -Wl,-rpath,$lib -lzkpblas"
expect "configure fails" failed_run
expect "says it is not the OpenMP build" says "is not its OpenMP build"
expect "writes no src/Makevars" not makevars_written
verdict "an OpenBLAS that is not the OpenMP build"

# A library that loads but whose test program fails is refused too, with the
# program's exit status.
configure_with ZELK_LAPACKE_LIBS="-L$lib -Wl,-rpath,$lib -lzkbadlapacke"
expect "configure fails" failed_run
expect "says the test program fails" says "configure: LAPACKE links with -L$lib -Wl,-rpath,$lib -lzkbadlapacke but its test program fails (exit status 1):"
expect "writes no src/Makevars" not makevars_written
verdict "a LAPACKE whose test program fails"

# Flags holding | & \ and shell quotes: configure reads them as the shell
# in make's recipes will, and writes them into src/Makevars unchanged.
cflags="-DZK_NOTE='a|b&c\\1'"
libs="-L'$odd' -Wl,-rpath,'$odd' -lzkodd"
configure_with ZELK_LAPACKE_CFLAGS="$cflags" ZELK_LAPACKE_LIBS="$libs"
expect "configure succeeds" succeeded
expect "PKG_CPPFLAGS holds the flags as given" makevars_line PKG_CPPFLAGS "$cflags"
expect "PKG_LIBS holds the flags as given" makevars_line PKG_LIBS "$libs"
# What make's shell passes on: the folder's name as one word.
words() {
  printf 'include %s\nshow:\n\t@printf "%%s\\n" $(PKG_LIBS)\n' "$pkg/src/Makevars" >"$work/show.mk"
  make -s -f "$work/show.mk" show 2>/dev/null | grep -qxF -- "-L$odd"
}
expect "make's shell reads the folder as one word" words
verdict "flags holding | & and a backslash"

# Command substitutions in the flags are never run: neither while configure
# reads them nor later by make's shell, since configure refuses them.
# Variables, globs and quoted blanks stay text too.
subst_case() {  # variable value
  rm -f "$pkg/marker" "$pkg/src/marker"
  configure_with "$1=$2"
  expect "configure fails" failed_run
  expect "no command ran" not test -e "$pkg/marker"
  expect "no command ran in src" not test -e "$pkg/src/marker"
  expect "names $1" says "configure: $1 holds a command substitution"
  expect "writes no src/Makevars" not makevars_written
  verdict "$1 holding $2"
}
subst_case ZELK_MUMPS_LIBS '-ldmumps_seq $(touch marker)'
subst_case ZELK_LAPACKE_LIBS '-llapacke `touch marker`'
subst_case ZELK_BLAS_CFLAGS '-DX="`touch marker`"'
subst_case ZELK_MUMPS_CFLAGS "-I/usr/include/mumps_seq '\$(touch marker)'"
# Read as words, the flags of a library are tried as given: a folder named
# with a dollar sign, a glob and blanks is one word, and nothing is expanded.
glob="$work/a \$HOME *"
mkdir -p "$glob"
cp "$lib/libzklapacke.so" "$glob/libzkglob.so"
configure_with ZELK_LAPACKE_LIBS="-L'$glob' -Wl,-rpath,'$glob' -lzkglob" HOME=/nonexistent
expect "configure succeeds" succeeded
expect "PKG_LIBS holds the flags as given" makevars_line PKG_LIBS "-L'$glob' -Wl,-rpath,'$glob' -lzkglob"
verdict "flags holding a dollar sign, a glob and blanks in quotes"

# An interrupt stops configure at once: it removes its temporary folder and
# goes no further.
configure_fake interrupt
expect "configure fails" failed_run
expect "stops where it was interrupted" not prints "checking for LAPACKE"
expect "writes no src/Makevars" not makevars_written
expect "removes its temporary folder" test -z "$(ls -A "$work/tmpdir")"
verdict "configure interrupted while checking MUMPS"

# A compiler whose programs do not run here: cross-compiling, so a library
# off the loader path is accepted on linking alone.
configure_fake cross ZELK_MUMPS_CFLAGS=-I/usr/include/mumps_seq ZELK_MUMPS_LIBS="-L$lib -lzkmumps"
expect "configure succeeds" succeeded
expect "says it is cross compiling" prints "  yes: the libraries are checked by linking only"
expect "src/Makevars links the library" makevars_line PKG_LIBS "-L$lib -lzkmumps"
verdict "a cross-compiler"

echo "configure tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
