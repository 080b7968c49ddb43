#include "rconvert.h"

#include "helpers.h"
#include "memory.h"
#include "rguard.h"
#include "zkerror.h"

#include <lapacke.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>

namespace {

bool has_text(const std::vector<std::string>& texts, const char* t) {
  return std::find(texts.begin(), texts.end(), t) != texts.end();
}

// The extents of x's "dim" attribute; empty when it has none. INTEGER_ELT
// reads a compact dim without expanding it.
std::vector<int> dims_of(SEXP x) {
  std::vector<int> d;
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP) return d;
  for (R_xlen_t i = 0; i < XLENGTH(dim); i++) d.push_back(INTEGER_ELT(dim, i));
  return d;
}

// Rows and columns when x has a two-extent "dim".
bool matrix_dims(SEXP x, int& nr, int& nc) {
  const std::vector<int> d = dims_of(x);
  if (d.size() != 2) return false;
  nr = d[0];
  nc = d[1];
  return true;
}

// At most one extent above 1: a vector, or a matrix of one row or column.
bool one_extent(const std::vector<int>& d) {
  return std::count_if(d.begin(), d.end(), [](int e) { return e > 1; }) <= 1;
}

// The order n whose lower triangle has len = n(n+1)/2 values; -1 for a length
// that is no such count.
int64_t packed_order(int64_t len) {
  // From the square root, corrected for rounding at large lengths.
  int64_t n = static_cast<int64_t>((std::sqrt(8.0 * static_cast<double>(len) + 1.0) - 1.0) * 0.5);
  while (n > 0 && n * (n + 1) / 2 > len) n--;
  while ((n + 1) * (n + 2) / 2 <= len) n++;
  return n * (n + 1) / 2 == len ? n : -1;
}

// The numbers of a real object, read in place. A compact (ALTREP) vector is
// expanded on first access, which allocates and can fail on R's side.
double* real_data(SEXP x) {
  double* p = nullptr;
  r_guard([&p, x]() -> SEXP {
    p = REAL(x);
    return R_NilValue;
  });
  return p;
}

// A triplet table checked and read: its three columns in place and the
// 0-based row and column of every triplet.
struct Table {
  int m = 0;  // number of triplets
  int n = 0;  // order: the last triplet's row
  double* r = nullptr;
  double* q = nullptr;
  double* v = nullptr;
  std::vector<int> row;
  std::vector<int> col;
};

// A row or column number must be a whole number; returns it unchanged.
double whole_number(double x, const char* who, int k, const char* what) {
  if (std::isnan(x)) zk_stop("%s: triplet %d has a missing %s number\n", who, k + 1, what);
  if (std::isfinite(x) && x != std::floor(x))
    zk_stop("%s: triplet %d has %s number %.15g, not a whole number\n", who, k + 1, what, x);
  return x;
}

// A 1-based row or column number within 1 .. n, as a 0-based index.
int triplet_index(double x, int n, const char* who, int k, const char* what) {
  whole_number(x, who, k, what);
  if (!(x >= 1.0 && x <= static_cast<double>(n)))
    zk_stop("%s: triplet %d has %s number %.15g outside 1 .. %d\n", who, k + 1, what, x, n);
  return static_cast<int>(x) - 1;
}

// The first triplet, in table order, that names a position an earlier
// triplet already named; -1 when there is none.
int first_repeat(const Table& t) {
  std::vector<int> ord(static_cast<size_t>(t.m));
  std::iota(ord.begin(), ord.end(), 0);
  std::stable_sort(ord.begin(), ord.end(), [&t](int a, int b) {
    return t.row[a] < t.row[b] || (t.row[a] == t.row[b] && t.col[a] < t.col[b]);
  });
  int found = -1;
  for (size_t i = 1; i < ord.size(); i++) {
    const int a = ord[i - 1], b = ord[i];
    if (t.row[a] == t.row[b] && t.col[a] == t.col[b] && (found < 0 || b < found)) found = b;
  }
  return found;
}

// Every triplet must name a position on or below the diagonal of the order
// set by the last triplet's row, once, with a finite value.
Table read_table(SEXP x, const char* who) {
  int nr = 0, nc = 0;
  if (!matrix_dims(x, nr, nc) || nc != 3) zk_stop("%s: not a triplet table (a matrix of 3 columns)\n", who);
  if (TYPEOF(x) != REALSXP)
    zk_stop("%s: triplet table is of type %s, not real\n", who, Rf_type2char(TYPEOF(x)));
  if (nr == 0) zk_stop("%s: triplet table has no rows\n", who);

  Table t;
  t.m = nr;
  t.r = real_data(x);
  t.q = t.r + nr;
  t.v = t.q + nr;

  const double last = whole_number(t.r[nr - 1], who, nr - 1, "row");
  if (!(last >= 1.0 && last <= static_cast<double>(INT_MAX)))
    zk_stop("%s: triplet %d has row number %.15g, not a valid order\n", who, nr, last);
  t.n = static_cast<int>(last);

  t.row.resize(static_cast<size_t>(nr));
  t.col.resize(static_cast<size_t>(nr));
  for (int k = 0; k < nr; k++) {
    t.row[k] = triplet_index(t.r[k], t.n, who, k, "row");
    t.col[k] = triplet_index(t.q[k], t.n, who, k, "column");
    if (t.col[k] > t.row[k])
      zk_stop("%s: triplet %d at row %d column %d lies above the diagonal\n", who, k + 1, t.row[k] + 1,
              t.col[k] + 1);
    if (!std::isfinite(t.v[k])) zk_stop("%s: triplet %d has a value that is not a finite number\n", who, k + 1);
  }
  const int k = first_repeat(t);
  if (k >= 0) zk_stop("%s: triplet %d repeats row %d column %d\n", who, k + 1, t.row[k] + 1, t.col[k] + 1);
  return t;
}

// Compressed rows straight from the table need it sorted by row with every
// row 1 .. n present.
void require_row_order(const Table& t) {
  for (int k = 1; k < t.m; k++)
    if (t.row[k] < t.row[k - 1])
      zk_stop("tri2sparse: triplet %d is in row %d after row %d: the table must be sorted by row\n", k + 1,
              t.row[k] + 1, t.row[k - 1] + 1);
  if (t.row[0] != 0) zk_stop("tri2sparse: row 1 has no triplet\n");
  for (int k = 1; k < t.m; k++)
    if (t.row[k] > t.row[k - 1] + 1) zk_stop("tri2sparse: row %d has no triplet\n", t.row[k - 1] + 2);
}

}  // namespace

std::vector<std::string> getRclass(SEXP x) {
  SEXP cls = Rf_getAttrib(x, R_ClassSymbol);
  if (TYPEOF(cls) == STRSXP && XLENGTH(cls) > 0) {
    // A deferred (ALTREP) string vector makes its elements on access.
    std::vector<const char*> texts(static_cast<size_t>(XLENGTH(cls)));
    r_guard([&texts, cls]() -> SEXP {
      for (R_xlen_t i = 0; i < XLENGTH(cls); i++) texts[i] = CHAR(STRING_ELT(cls, i));
      return R_NilValue;
    });
    return std::vector<std::string>(texts.begin(), texts.end());
  }
  const std::vector<int> d = dims_of(x);
  if (d.size() == 2) return {"matrix"};
  if (!d.empty()) return {"array"};
  switch (TYPEOF(x)) {
    case SYMSXP:
      return {"name"};
    case CLOSXP:
    case SPECIALSXP:
    case BUILTINSXP:
      return {"function"};
    case LANGSXP:
      return {"lang"};
    case REALSXP:
      return {"numeric"};
    default:
      return {"unknown"};
  }
}

bool is_df(SEXP x) { return has_text(getRclass(x), "data.frame"); }

// A "matrix" class without a two-extent "dim" is no matrix to read.
bool is_triplet(SEXP x) {
  int nr = 0, nc = 0;
  return has_text(getRclass(x), "matrix") && matrix_dims(x, nr, nc) && nc == 3;
}

bool is_dense(SEXP x) {
  int nr = 0, nc = 0;
  return has_text(getRclass(x), "matrix") && matrix_dims(x, nr, nc) && nr == nc;
}

bool is_vector(SEXP x) { return !is_df(x) && !is_dense(x) && !is_triplet(x); }

bool is_ginv(SEXP x) {
  SEXP cls = Rf_getAttrib(x, R_ClassSymbol);
  if (TYPEOF(cls) != STRSXP) return false;
  bool found = false;
  r_guard([&found, cls]() -> SEXP {
    for (R_xlen_t i = 0; i < XLENGTH(cls) && !found; i++) found = std::strcmp(CHAR(STRING_ELT(cls, i)), "ginv") == 0;
    return R_NilValue;
  });
  return found;
}

namespace {

// The nine numbers of a 3 x 3 real or integer matrix, column by column;
// false for another type. Elements of a deferred vector may be made on
// access.
bool numbers3(SEXP x, double (&a)[9]) {
  const int type = TYPEOF(x);
  if (type != REALSXP && type != INTSXP) return false;
  r_guard([&a, x, type]() -> SEXP {
    for (int k = 0; k < 9; k++) {
      if (type == REALSXP) {
        a[k] = REAL_ELT(x, k);
      } else {
        const int v = INTEGER_ELT(x, k);
        a[k] = v == NA_INTEGER ? NA_REAL : v;
      }
    }
    return R_NilValue;
  });
  return true;
}

// The largest difference between an element below the diagonal and its
// mirror above it, of an n x n matrix of finite numbers stored by columns.
struct Asymmetry {
  double diff = 0;     // largest |a(i, j) - a(j, i)|
  double largest = 0;  // largest magnitude of an element
  size_t row = 0;      // 0-based, below the diagonal
  size_t col = 0;
  bool symmetric() const { return diff <= kSymmetryTol * largest; }
};

// Compared tile by tile: the mirror of a column is a row, read with a
// stride of the order, and a matrix of a few thousand rows would otherwise
// miss the cache at every element.
Asymmetry asymmetry_of(const double* a, size_t n) {
  constexpr size_t kTile = 64;
  Asymmetry s;
  for (size_t k = 0; k < n * n; k++) s.largest = std::max(s.largest, std::fabs(a[k]));
  for (size_t jb = 0; jb < n; jb += kTile)
    for (size_t ib = jb; ib < n; ib += kTile)
      for (size_t j = jb; j < std::min(jb + kTile, n); j++)
        for (size_t i = std::max(ib, j + 1); i < std::min(ib + kTile, n); i++) {
          const double d = std::fabs(a[i + j * n] - a[j + i * n]);
          if (d > s.diff) {
            s.diff = d;
            s.row = i;
            s.col = j;
          }
        }
  return s;
}

bool finite3(const double (&a)[9]) {
  for (double v : a)
    if (!std::isfinite(v)) return false;
  return true;
}

// A 3 x 3 matrix equal to its transpose within the tolerance. A table of
// three triplets never is: the mirrored pairs would make its first triplet a
// diagonal one and its second a repeat of it, or leave row 1 without one.
bool symmetric3(SEXP x) {
  double a[9];
  return numbers3(x, a) && finite3(a) && asymmetry_of(a, 3).symmetric();
}

// The first two columns of a 3 x 3 matrix name positions of a lower
// triangle of the order its last row gives.
bool table3(SEXP x) {
  double a[9];
  if (!numbers3(x, a)) return false;
  const double last = a[2];
  for (int k = 0; k < 3; k++) {
    const double r = a[k], q = a[3 + k];
    if (!std::isfinite(r) || !std::isfinite(q) || r != std::floor(r) || q != std::floor(q)) return false;
    if (!(q >= 1 && q <= r && r <= last)) return false;
  }
  return true;
}

bool three_by_three(SEXP x) {
  int nr = 0, nc = 0;
  return is_dense(x) && matrix_dims(x, nr, nc) && nr == 3 && nc == 3;
}

}  // namespace

RForm matrix_form(SEXP x) {
  if (three_by_three(x)) return symmetric3(x) || !table3(x) ? RForm::square : RForm::triplet;
  if (is_dense(x)) return RForm::square;
  if (is_triplet(x)) return RForm::triplet;
  if (is_vector(x)) return RForm::packed;
  return RForm::none;
}

std::string reading_of(SEXP x, RForm form) {
  if (!three_by_three(x)) return std::string();
  if (form == RForm::triplet)
    return "a 3 x 3 matrix that is not symmetric (within " ZK_SYMMETRY_TOL " of its largest element) and whose "
           "first two columns hold row and column numbers is read as a triplet table";
  if (form == RForm::square && !symmetric3(x))
    return "a 3 x 3 matrix whose first two columns do not hold the row and column numbers of a lower triangle is "
           "read as a square matrix, not as a triplet table";
  return std::string();
}

template <>
Ssym<double>* tri2sparse<Ssym<double>>(SEXP x) {
  const Table t = read_table(x, "tri2sparse");
  require_row_order(t);
  auto S = std::make_unique<Ssym<double>>();
  S->nrow = t.n;
  S->vals.assign(t.v, t.v + t.m);
  S->colind = t.col;
  S->rowptr.assign(static_cast<size_t>(t.n) + 1, 0);
  int i = 1;
  for (int k = 1; k < t.m; k++)
    if (t.row[k] != t.row[k - 1]) S->rowptr[i++] = k;
  S->rowptr[t.n] = t.m;
  S->sparsityMap();
  return S.release();
}

template <>
Scsr<double>* tri2sparse<Scsr<double>>(SEXP x) {
  const Table t = read_table(x, "tri2sparse");
  auto R = std::make_unique<Scsr<double>>();
  R->tri2scsr(t.m, t.r, t.q, t.v);
  for (int i = 0; i < R->nrow; i++)
    for (int k = R->rowptr[i]; k < R->rowptr[i + 1]; k++) R->colmap.insert({R->colind[k], i});
  return R.release();
}

Dsym<double>* tri2dense(SEXP x) {
  const Table t = read_table(x, "tri2dense");
  // The inversion below refuses this order; refuse it before allocating the
  // triangle, whose size comes from one number of the table.
  if (static_cast<int64_t>(t.n) * (static_cast<int64_t>(t.n) + 1) >
      static_cast<int64_t>(std::numeric_limits<lapack_int>::max()))
    zk_stop("dpptrf: order %d is too large for packed inversion\n", t.n);
  // A positive definite matrix has a positive diagonal: a row without one
  // is refused from the table, before the triangle of the order its last
  // row names is taken (one triplet can name an order of tens of thousands).
  std::vector<char> diagonal(static_cast<size_t>(t.n), 0);
  for (int k = 0; k < t.m; k++)
    if (t.row[k] == t.col[k] && t.v[k] > 0) diagonal[static_cast<size_t>(t.row[k])] = 1;
  for (int i = 0; i < t.n; i++)
    if (!diagonal[static_cast<size_t>(i)]) zk_stop("dpptrf: matrix is not positive definite (%d)\n", i + 1);
  auto D = std::make_unique<Dsym<double>>(t.n);
  for (int k = 0; k < t.m; k++) D->packed[Dsym<double>::index(t.row[k], t.col[k])] = t.v[k];
  D->invert();
  return D.release();
}

Dsym<double>* dense2dense(SEXP x, int inv) {
  int nr = 0, nc = 0;
  if (!matrix_dims(x, nr, nc)) zk_stop("dense2dense: not a matrix\n");
  if (nr != nc) zk_stop("dense2dense: matrix is %d x %d, not square\n", nr, nc);
  if (TYPEOF(x) != REALSXP) zk_stop("dense2dense: matrix is of type %s, not real\n", Rf_type2char(TYPEOF(x)));
  if (nr == 0) zk_stop("dense2dense: matrix is empty\n");
  const double* a = real_data(x);
  const size_t n = static_cast<size_t>(nr);
  for (size_t j = 0; j < n; j++)
    for (size_t i = 0; i < n; i++)
      if (!std::isfinite(a[i + j * n]))
        zk_stop("dense2dense: element (%zu, %zu) is not a finite number\n", i + 1, j + 1);
  // Only the lower triangle is stored: a matrix that is not symmetric would
  // be read as some other matrix without a word.
  const Asymmetry s = asymmetry_of(a, n);
  if (!s.symmetric())
    zk_stop("dense2dense: matrix is not symmetric: element (%zu, %zu) differs from element (%zu, %zu) by %.3g, "
            "more than " ZK_SYMMETRY_TOL " of its largest element %.6g\n",
            s.row + 1, s.col + 1, s.col + 1, s.row + 1, s.diff, s.largest);
  auto D = std::make_unique<Dsym<double>>(nr);
  for (size_t i = 0; i < n; i++)
    for (size_t j = 0; j <= i; j++) D->packed[i * (i + 1) / 2 + j] = a[i + j * n];
  if (inv == 1) D->invert();
  return D.release();
}

Dsym<double>* vec2dense(SEXP x, int inv) {
  if (TYPEOF(x) != REALSXP)
    zk_stop("vec2dense: packed vector is of type %s, not real\n", Rf_type2char(TYPEOF(x)));
  // A one-row or one-column matrix still lists its values in order; a matrix
  // that is neither cannot be meant as a packed triangle.
  const std::vector<int> d = dims_of(x);
  if (!one_extent(d)) {
    std::vector<std::string> ext;
    for (int e : d) ext.push_back(std::to_string(e));
    zk_stop("vec2dense: an object of dimensions %s is not a packed vector\n", implode(ext, " x ").c_str());
  }
  const int64_t len = static_cast<int64_t>(XLENGTH(x));
  if (len == 0) zk_stop("vec2dense: packed vector is empty\n");
  const int64_t n = packed_order(len);
  if (n < 0)
    zk_stop("vec2dense: packed vector has %lld values, not n(n+1)/2 for any order n\n", static_cast<long long>(len));
  const int order = checked_int(n, "vec2dense");
  // A deferred (ALTREP) vector is made whole on first access: its size is
  // checked before R makes it.
  require_memory(static_cast<double>(len) * 2 * sizeof(double),
                 zk_format("vec2dense: a packed vector of %lld values", static_cast<long long>(len)));
  const double* p = real_data(x);
  for (int64_t k = 0; k < len; k++)
    if (!std::isfinite(p[k]))
      zk_stop("vec2dense: value %lld is not a finite number\n", static_cast<long long>(k + 1));
  auto D = std::make_unique<Dsym<double>>(order, std::vector<double>(p, p + len));
  if (inv == 1) D->invert();
  return D.release();
}

int64_t shape_order(SEXP x, RForm form) {
  if (TYPEOF(x) != REALSXP) return -1;
  int nr = 0, nc = 0;
  switch (form) {
    case RForm::triplet: {
      if (!matrix_dims(x, nr, nc) || nc != 3 || nr <= 0) return -1;
      // One number of a deferred vector may be made on access.
      double last = 0;
      r_guard([&last, x, nr]() -> SEXP {
        last = REAL_ELT(x, static_cast<R_xlen_t>(nr) - 1);
        return R_NilValue;
      });
      if (!(last >= 1.0 && last <= static_cast<double>(INT_MAX)) || last != std::floor(last)) return -1;
      return static_cast<int64_t>(last);
    }
    case RForm::square:
      return matrix_dims(x, nr, nc) && nr == nc && nr > 0 ? nr : -1;
    case RForm::packed: {
      const int64_t len = static_cast<int64_t>(XLENGTH(x));
      return len > 0 && one_extent(dims_of(x)) ? packed_order(len) : -1;
    }
    case RForm::none:
      break;
  }
  return -1;
}
