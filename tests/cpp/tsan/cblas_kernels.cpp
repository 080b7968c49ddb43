// The CBLAS kernels the engine calls, as plain loops, for the
// ThreadSanitizer build only. Compiled with the sanitizer, they let it see
// every read and write the BLAS makes on the engine's matrices inside the
// parallel regions, which an uninstrumented BLAS would hide. Column-major
// only: the engine passes no other layout.
#include <cblas.h>

#include <cstdio>
#include <cstdlib>

namespace {

void col_major_only(CBLAS_ORDER order, const char* name) {
  if (order != CblasColMajor) {
    std::fprintf(stderr, "%s: only the column-major layout is provided\n", name);
    std::abort();
  }
}

bool transposed(CBLAS_TRANSPOSE t) { return t == CblasTrans || t == CblasConjTrans; }

}  // namespace

double cblas_ddot(const int n, const double* x, const int incx, const double* y, const int incy) {
  double sum = 0.0;
  const long ix0 = incx < 0 ? -static_cast<long>(n - 1) * incx : 0;
  const long iy0 = incy < 0 ? -static_cast<long>(n - 1) * incy : 0;
  for (int i = 0; i < n; i++) sum += x[ix0 + static_cast<long>(i) * incx] * y[iy0 + static_cast<long>(i) * incy];
  return sum;
}

// y = alpha op(A) x + beta y
void cblas_dgemv(const CBLAS_ORDER order, const CBLAS_TRANSPOSE trans, const int m, const int n,
                 const double alpha, const double* a, const int lda, const double* x, const int incx,
                 const double beta, double* y, const int incy) {
  col_major_only(order, "cblas_dgemv");
  const bool t = transposed(trans);
  const int leny = t ? n : m, lenx = t ? m : n;
  const long ix0 = incx < 0 ? -static_cast<long>(lenx - 1) * incx : 0;
  const long iy0 = incy < 0 ? -static_cast<long>(leny - 1) * incy : 0;
  for (int i = 0; i < leny; i++) {
    double sum = 0.0;
    for (int k = 0; k < lenx; k++) {
      const double aik = t ? a[k + static_cast<long>(i) * lda] : a[i + static_cast<long>(k) * lda];
      sum += aik * x[ix0 + static_cast<long>(k) * incx];
    }
    double& yi = y[iy0 + static_cast<long>(i) * incy];
    yi = (beta == 0.0 ? 0.0 : beta * yi) + alpha * sum;
  }
}

// C = alpha op(A) op(B) + beta C
void cblas_dgemm(const CBLAS_ORDER order, const CBLAS_TRANSPOSE transa, const CBLAS_TRANSPOSE transb,
                 const int m, const int n, const int k, const double alpha, const double* a, const int lda,
                 const double* b, const int ldb, const double beta, double* c, const int ldc) {
  col_major_only(order, "cblas_dgemm");
  const bool ta = transposed(transa), tb = transposed(transb);
  for (int j = 0; j < n; j++)
    for (int i = 0; i < m; i++) {
      double sum = 0.0;
      for (int p = 0; p < k; p++) {
        const double aip = ta ? a[p + static_cast<long>(i) * lda] : a[i + static_cast<long>(p) * lda];
        const double bpj = tb ? b[j + static_cast<long>(p) * ldb] : b[p + static_cast<long>(j) * ldb];
        sum += aip * bpj;
      }
      double& cij = c[i + static_cast<long>(j) * ldc];
      cij = (beta == 0.0 ? 0.0 : beta * cij) + alpha * sum;
    }
}

// A += alpha x y'
void cblas_dger(const CBLAS_ORDER order, const int m, const int n, const double alpha, const double* x,
                const int incx, const double* y, const int incy, double* a, const int lda) {
  col_major_only(order, "cblas_dger");
  const long ix0 = incx < 0 ? -static_cast<long>(m - 1) * incx : 0;
  const long iy0 = incy < 0 ? -static_cast<long>(n - 1) * incy : 0;
  for (int j = 0; j < n; j++) {
    const double yj = alpha * y[iy0 + static_cast<long>(j) * incy];
    for (int i = 0; i < m; i++) a[i + static_cast<long>(j) * lda] += x[ix0 + static_cast<long>(i) * incx] * yj;
  }
}

// x = alpha x
void cblas_dscal(const int n, const double alpha, double* x, const int incx) {
  if (incx <= 0) return;
  for (int i = 0; i < n; i++) x[static_cast<long>(i) * incx] *= alpha;
}

// The uplo triangle of C = alpha op(A) op(A)' + beta C; op(A) is n x k.
void cblas_dsyrk(const CBLAS_ORDER order, const CBLAS_UPLO uplo, const CBLAS_TRANSPOSE trans, const int n,
                 const int k, const double alpha, const double* a, const int lda, const double beta, double* c,
                 const int ldc) {
  col_major_only(order, "cblas_dsyrk");
  const bool t = transposed(trans);
  for (int j = 0; j < n; j++)
    for (int i = uplo == CblasLower ? j : 0; i < (uplo == CblasLower ? n : j + 1); i++) {
      double sum = 0.0;
      for (int p = 0; p < k; p++) {
        const double aip = t ? a[p + static_cast<long>(i) * lda] : a[i + static_cast<long>(p) * lda];
        const double ajp = t ? a[p + static_cast<long>(j) * lda] : a[j + static_cast<long>(p) * lda];
        sum += aip * ajp;
      }
      double& cij = c[i + static_cast<long>(j) * ldc];
      cij = (beta == 0.0 ? 0.0 : beta * cij) + alpha * sum;
    }
}
