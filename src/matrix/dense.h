// General dense matrix, column-major: element (i, j) at i + j*nrow, and nrow
// is the leading dimension handed to every BLAS call, so the BLAS works on
// `data` in place.
#ifndef ZK_DENSE_H
#define ZK_DENSE_H

#include "dsym.h"
#include "memory.h"
#include "mtx.h"

#include <omp.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

template <typename T>
class Dense : public Mtx<T> {
public:
  large_vector<T> data;  // column by column

  Dense() = default;
  // nr x nc zeros. The element count must fit an int, since indices and BLAS
  // dimensions derived from it are ints.
  Dense(int nr, int nc) {
    checked_int(nr, "Dense matrix rows");
    checked_int(nc, "Dense matrix columns");
    const int n = checked_int(static_cast<int64_t>(nr) * nc, "Dense matrix");
    require_memory(static_cast<double>(n) * sizeof(T), zk_format("A dense %d x %d matrix", nr, nc));
    this->nrow = nr;
    this->ncol = nc;
    data.assign(static_cast<size_t>(n), T(0));
  }

  void print(std::string fmt) override {
    const int nr = this->nrow, nc = this->ncol;
    zk_printf("Dense %dx%d matrix\n", nr, nc);
    const char* f = fmt.c_str();
    for (int i = 0; i < nr; i++) {
      for (int j = 0; j < nc; j++) zk_printf(f, data[at(i, j)]);
      zk_printf("\n");
    }
  }

  void summary() override {
    const int nr = this->nrow, nc = this->ncol;
    const long long n = static_cast<long long>(nr) * nc;
    zk_printf("Dense %d x %d matrix with %lld elements\n", nr, nc, n);
    zk_printf("Number of zero elements in each column:\n");
    for (int j = 0; j < nc; j++) {
      int zeros = 0;
      for (int i = 0; i < nr; i++)
        if (std::fabs(static_cast<double>(data[at(i, j)])) < 1e-10) zeros++;
      zk_printf(" %d", zeros);
    }
    zk_printf("\n");
  }

  // Sum of the strict lower triangle of the leading neqA x neqA block. The
  // columns are split statically over the threads; each walks down its
  // columns (contiguous) and the partial sums join by an atomic add on a
  // local of the call, so concurrent calls do not share it. A small block is
  // summed by the calling thread alone: opening a team for a few thousand
  // additions costs more than it saves (far more when the cores are busy
  // elsewhere). The searches judge proposals without it; it runs for the
  // criterion of a whole design (the set-up's, a rebuilt one's).
  static constexpr int64_t kAvalueParallelMin = 1 << 15;  // additions

  double Avalue() const {
    const int n = this->neqA;
    const int m = n - 1;
    std::atomic<double> offsum(0.0);
    if (m <= 0) return 0.0;
    const bool team = static_cast<int64_t>(m) * n / 2 >= kAvalueParallelMin;
#pragma omp parallel if (team)
    {
      const int nt = omp_get_num_threads(), t = omp_get_thread_num();
      const int q = m / nt, r = m % nt;
      const int first = t < r ? t * (q + 1) : t * q + r;
      const int count = t < r ? q + 1 : q;
      double part = 0.0;
      for (int i = first; i < first + count; i++) {
        const T* col = data.data() + at(0, i);
        for (int j = i + 1; j < n; j++) part += static_cast<double>(col[j]);
      }
      double seen = offsum.load();
      while (!offsum.compare_exchange_weak(seen, seen + part)) {
      }
    }
    return offsum.load();
  }

  // Replace the matrix (symmetric, order nrow) by its Moore-Penrose
  // inverse and set `rank`. tol: eigen- or singular values at or below tol
  // times the largest magnitude among them count as zero; -1 means the
  // square root of the machine precision. The `lifted` values of largest
  // magnitude stand for directions the caller has lifted to a known size
  // (see the rank decision of the model): they are inverted like any other,
  // take no part in that largest magnitude and are never zero. Both return
  // the number of values counted zero minus 1 (above 0, more than one
  // direction was dropped). When `null` is given it receives the directions
  // counted zero, unit vectors one after another (nrow values each);
  // `spectrum` receives the largest magnitude the cut was measured against
  // and the smallest magnitude that took part. report false keeps the
  // console quiet (a search thread judging a candidate may not print).
  struct Spectrum {
    double largest = 0.0;
    double smallest = 0.0;
  };
  int evd(double tol, int lifted = 0, std::vector<T>* null = nullptr, bool report = true,
          Spectrum* spectrum = nullptr);
  int svd(double tol, int lifted = 0, std::vector<T>* null = nullptr, bool report = true,
          Spectrum* spectrum = nullptr);
  // Cholesky inverse in place (symmetric positive definite).
  void invert();
  // The strict lower triangle copied onto the upper one (square matrices).
  void mirror_lower();

private:
  size_t at(int i, int j) const {
    return static_cast<size_t>(i) + static_cast<size_t>(j) * static_cast<size_t>(this->nrow);
  }
};

// LAPACK here takes its workspace sizes as 32-bit integers. The Moore-Penrose
// inverse of order n by `method` ("evd": dsyevd with eigenvectors, "svd":
// dgesdd with all singular vectors) asks for the workspace that the
// routine's documentation gives, computed here in 64 bits; an order whose
// workspace does not fit ends the call, naming the order and the largest one
// that fits, before the routine's own size query can overflow. Other methods
// pass.
void require_lapack_workspace(const std::string& method, int n);
// The relative tolerance of the Moore-Penrose inverses: tol itself, or for
// -1 the square root of the relative machine precision.
double resolve_tol(double tol);
// Elements of the largest of the routine's workspaces for order n.
int64_t lapack_workspace(const std::string& method, int n);

template <>
int Dense<double>::evd(double tol, int lifted, std::vector<double>* null, bool report, Spectrum* spectrum);
template <>
int Dense<double>::svd(double tol, int lifted, std::vector<double>* null, bool report, Spectrum* spectrum);
template <>
void Dense<double>::invert();
template <>
void Dense<double>::mirror_lower();

#endif
