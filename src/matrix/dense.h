// General dense matrix, column-major: element (i, j) at i + j*nrow, and nrow
// is the leading dimension handed to every BLAS call, so the BLAS works on
// `data` in place.
#ifndef ZK_DENSE_H
#define ZK_DENSE_H

#include "dsym.h"
#include "mtx.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

template <typename T>
class Dense : public Mtx<T> {
public:
  std::vector<T> data;  // column by column

  Dense() = default;
  // nr x nc zeros. The element count must fit an int, since indices and BLAS
  // dimensions derived from it are ints.
  Dense(int nr, int nc) {
    checked_int(nr, "Dense matrix rows");
    checked_int(nc, "Dense matrix columns");
    const int n = checked_int(static_cast<int64_t>(nr) * nc, "Dense matrix");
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

private:
  size_t at(int i, int j) const {
    return static_cast<size_t>(i) + static_cast<size_t>(j) * static_cast<size_t>(this->nrow);
  }
};

#endif
