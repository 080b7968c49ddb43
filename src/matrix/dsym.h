// Dense symmetric matrix: the lower triangle packed by rows, element (i, j)
// with j <= i at i(i+1)/2 + j. Double matrices hold known inverse structures
// and variance-model matrices and can invert themselves; the int form is the
// legal-interchange table of the search.
//
// Packed positions are computed in 64-bit arithmetic: past order 46340,
// i(i+1) no longer fits an int.
#ifndef ZK_DSYM_H
#define ZK_DSYM_H

#include "memory.h"
#include "mtx.h"
#include "parallel.h"

#include <lapacke.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// v[i] becomes the old v[p[i]] for every i < p.size(), following the cycles of
// p so that no second copy of v is needed. p is consumed: it is left as the
// identity. The index type is int for ordinary vectors; a packed array longer
// than INT_MAX needs a 64-bit map.
template <typename V, typename I>
void vperm(V& v, std::vector<I>& p) {
  const I n = static_cast<I>(p.size());
  for (I s = 0; s < n; s++) {
    const typename V::value_type saved = v[s];
    I q = s;
    while (p[q] != s) {
      const I next = p[q];
      v[q] = v[next];
      p[q] = q;
      q = next;
    }
    v[q] = saved;
    p[q] = q;
  }
}

template <typename T>
class Dsym : public Mtx<T> {
public:
  large_vector<T> packed;  // n(n+1)/2 elements, lower triangle by rows

  Dsym() = default;
  explicit Dsym(int n) : packed(packed_length(n)) { this->nrow = n; }
  Dsym(int n, const std::vector<T>& values) : packed(values.begin(), values.end()) {
    if (packed.size() != packed_length(n))
      zk_stop("Dsym: %zu packed values given for order %d, %zu needed\n", packed.size(), n, packed_length(n));
    this->nrow = n;
  }

  // Number of packed elements of order n; raises when they cannot be stored,
  // or would not fit in the machine's memory.
  static size_t packed_length(int n) {
    if (n < 0) zk_stop("Dsym: negative order %d\n", n);
    const uint64_t len = static_cast<uint64_t>(n) * (static_cast<uint64_t>(n) + 1) / 2;
    if (len > std::vector<T>().max_size())
      zk_stop("Dsym: order %d needs %llu packed elements, more than can be stored\n", n,
              static_cast<unsigned long long>(len));
    require_memory(static_cast<double>(len) * sizeof(T), zk_format("A dense symmetric matrix of order %d", n));
    return static_cast<size_t>(len);
  }

  // Packed position of element (i, j), in either order of the indices.
  static size_t index(int i, int j) {
    if (i < j) std::swap(i, j);
    const size_t r = static_cast<size_t>(i);
    return r * (r + 1) / 2 + static_cast<size_t>(j);
  }

  Vsp<T> sparseRow(int i) override;
  void sparseRow(int i, Vsp<T>& out) override;
  Dsym<T> aBei(double a, double b) override;
  void eperm(std::vector<int>& p) override;
  void print(std::string fmt) override;
  void invert();

  // Relative size below which a by-value row of a double matrix drops an
  // element: a fraction of the matrix's largest magnitude, so that the rows
  // of c A hold the same positions as those of A whatever the scale c.
  static constexpr double kRowCut = 1e-8;

  // The largest magnitude among the elements (NaNs passed over). By-value
  // rows take it once, at the first row, and keep it: the values of a
  // matrix do not change once rows are asked of it. Code that writes
  // `packed` after that calls rescan().
  double largest() const {
    if (largest_ < 0) {
      double m = 0;
      for (const T& x : packed) {
        const double a = std::fabs(static_cast<double>(x));
        if (a > m) m = a;
      }
      largest_ = m;
    }
    return largest_;
  }
  void rescan() { largest_ = -1; }

private:
  mutable double largest_ = -1;  // -1: not taken yet

  // Whether a by-value row keeps the element: a double is dropped when it is
  // 0 or its magnitude is below cut (a NaN stays); int rows keep what is not 0.
  static bool kept(T x, double cut) {
    if constexpr (std::is_floating_point<T>::value)
      return x != 0 && !(std::fabs(x) < cut);
    else
      return x != 0;
  }

  template <typename I>
  void permute(const std::vector<int>& p);
};

template <typename T>
Vsp<T> Dsym<T>::sparseRow(int i) {
  const int n = this->nrow;
  Vsp<T> row(n);
  const double cut = std::is_floating_point<T>::value ? kRowCut * largest() : 0;
  for (int j = 0; j < n; j++) {
    const T x = packed[index(i, j)];
    if (kept(x, cut)) {
      row.idx.push_back(j);
      row.val.push_back(x);
    }
  }
  return row;
}

// Every column, zeros included; the caller's storage is reused.
template <typename T>
void Dsym<T>::sparseRow(int i, Vsp<T>& out) {
  out.idx.clear();
  out.val.clear();
  for (int j = 0; j < this->nrow; j++) {
    out.idx.push_back(j);
    out.val.push_back(packed[index(i, j)]);
  }
}

// a*B + b*I. For int elements each step truncates toward zero: (int)(x*a),
// then (int)(d + b) on the diagonal.
template <typename T>
Dsym<T> Dsym<T>::aBei(double a, double b) {
  Dsym<T> r(this->nrow);
  for (size_t k = 0; k < packed.size(); k++) r.packed[k] = static_cast<T>(packed[k] * a);
  for (int i = 0; i < this->nrow; i++) {
    T& d = r.packed[index(i, i)];
    d = static_cast<T>(d + b);
  }
  return r;
}

// New A(i, j) = old A(p[i], p[j]), through a map of packed positions applied
// by cycles; p is not changed.
template <typename T>
void Dsym<T>::eperm(std::vector<int>& p) {
  if (packed.size() <= static_cast<size_t>(INT_MAX))
    permute<int>(p);
  else
    permute<int64_t>(p);
}

template <typename T>
template <typename I>
void Dsym<T>::permute(const std::vector<int>& p) {
  std::vector<I> map(packed.size());
  for (int i = 0; i < this->nrow; i++) {
    const size_t row = index(i, 0);
    for (int j = 0; j <= i; j++) map[row + static_cast<size_t>(j)] = static_cast<I>(index(p[i], p[j]));
  }
  vperm(packed, map);
}

// The lower triangle, one row per line.
template <typename T>
void Dsym<T>::print(std::string fmt) {
  zk_printf("Dense symmetric class matrix\n");
  for (int i = 0; i < this->nrow; i++) {
    const size_t row = index(i, 0);
    for (int j = 0; j <= i; j++) zk_printf(fmt.c_str(), packed[row + static_cast<size_t>(j)]);
    zk_printf("\n");
  }
}

// In place, through the packed Cholesky factor. Row-major lower packed storage
// is this class's layout, so LAPACKE works on the array directly.
template <typename T>
void Dsym<T>::invert() {
  static_assert(std::is_same<T, double>::value, "only a Dsym<double> can be inverted");
  const int n = this->nrow;
  // LAPACKE sizes its row-major work copy as n*(n+1) in lapack_int arithmetic.
  if (static_cast<int64_t>(n) * (static_cast<int64_t>(n) + 1) >
      static_cast<int64_t>(std::numeric_limits<lapack_int>::max()))
    zk_stop("dpptrf: order %d is too large for packed inversion\n", n);
  rescan();
  // Packed factorisation and inversion are level-2 steps (dspr, dtpmv),
  // bound by memory: a team gains little even on free cores (order 2000:
  // 1.17 s on one thread, 0.82 s on two, slower on four), and every one of
  // the 2n steps would open a region of it.
  OneThread serial;
  lapack_int info = LAPACKE_dpptrf(LAPACK_ROW_MAJOR, 'L', n, packed.data());
  if (info < 0) zk_stop("dpptrf: parameter %d has an illegal value\n", static_cast<int>(-info));
  if (info > 0) zk_stop("dpptrf: matrix is not positive definite (%d)\n", static_cast<int>(info));
  info = LAPACKE_dpptri(LAPACK_ROW_MAJOR, 'L', n, packed.data());
  if (info < 0) zk_stop("dpprti: parameter %d has an illegal value\n", static_cast<int>(-info));
  if (info > 0) zk_stop("dpprti: Cholesky factor %d is zero.\n", static_cast<int>(info));
  // The one-thread kernels leave -0 where a zero's sign came from a
  // product; adding +0 makes it +0, so that a printed inverse does not
  // depend on the thread count.
  for (T& v : packed) v += T(0);
}

// The base answer for classes without a dense form: an empty matrix.
template <typename T>
Dsym<T> Mtx<T>::aBei(double, double) {
  return Dsym<T>();
}

#endif
