#!/usr/bin/env bash
# Installs every system package that building, testing and benchmarking zelk
# needs on a fresh Debian machine. Run as root; safe to run again.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# To build and use the package: R with its headers, the compilers, MUMPS,
# LAPACKE and OpenBLAS's OpenMP build only: the pthread build would become
# R's BLAS too and oversubscribe the cores inside the engine's OpenMP regions.
build=(r-base-dev g++ gfortran make libmumps-seq-dev liblapacke-dev
       libopenblas0-openmp libopenblas-openmp-dev)
# For the tests only: testthat (R tests); cmake and GoogleTest (C++ tests;
# cmake builds the benchmarks too); clang with its sanitizer runtime, LLVM's
# OpenMP runtime and the reference BLAS and LAPACK for the ThreadSanitizer
# build (tools/race-check.sh); valgrind, which no script here calls.
tests=(r-cran-testthat cmake libgtest-dev
       clang libclang-rt-14-dev libomp-14-dev libblas3 liblapack3 valgrind)
apt-get install -y -qq --no-install-recommends "${build[@]}" "${tests[@]}" >/dev/null

# R is linked to libblas.so.3 and loads it before the engine, whose BLAS calls
# then bind to it: the alternative chosen here is the BLAS the engine runs on
# (and liblapack.so.3 the LAPACK behind LAPACKE). Point both at OpenBLAS's
# OpenMP build; this changes the BLAS of every R session on the machine.
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
for lib in libblas.so.3 liblapack.so.3; do
  target=/usr/lib/$arch/openblas-openmp/$lib
  if [ -e "$target" ]; then
    update-alternatives --set "$lib-$arch" "$target" >/dev/null
  fi
done
echo "zelk: dependencies installed"
