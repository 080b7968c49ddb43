#!/usr/bin/env bash
# Installs every system package that building, testing and benchmarking zelk
# needs on a fresh Debian machine. Run as root; safe to run again.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# OpenBLAS's OpenMP build only: the pthread build would become R's BLAS too and
# oversubscribe the cores inside the engine's OpenMP regions. The reference
# BLAS and LAPACK serve the ThreadSanitizer build only (tools/race-check.sh).
apt-get install -y -qq --no-install-recommends \
  r-base-dev r-cran-testthat \
  g++ gfortran make cmake \
  libgtest-dev \
  libmumps-seq-dev liblapacke-dev \
  libopenblas0-openmp libopenblas-openmp-dev \
  clang libclang-rt-14-dev libomp-14-dev valgrind libblas3 liblapack3 >/dev/null

arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
for lib in libblas.so.3 liblapack.so.3; do
  target=/usr/lib/$arch/openblas-openmp/$lib
  if [ -e "$target" ]; then
    update-alternatives --set "$lib-$arch" "$target" >/dev/null
  fi
done
echo "zelk: dependencies installed"
