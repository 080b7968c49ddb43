// Covariates are centred where the fixed columns hold the mean.
//
// S, the Schur complement of the mixed-model matrix onto the units,
// annihilates the span of the fixed columns F. When the constant vector 1
// lies in that span, replacing a column w of W1 by w - m 1 leaves
// C = K + X'SX unchanged, since S 1 = 0; the allocation permutes W1's
// rows, so the mean m is the same under every allocation. Replacing a
// column w of W2 by w - m 1 is W2 T with T = I - m a e_w', 1 = W2 a and a
// zero outside the fixed columns that carry the mean. The inverse variances
// D added to M are zero on those columns, so T'DT = D and the Schur
// complement of M, which depends on W2 only through W2 (W2'R^-1 W2 + D)^-
// W2', is unchanged; that holds for a fixed column and for a column of a
// random term alike.
//
// In floating point it is not the same: a covariate with a large offset
// (years, map coordinates, elevations) enters the Schur route as terms of
// the size of the offset squared, which cancel to the information of its
// spread, and past an offset of about 1e7 times the spread nothing of it
// is left. Centred, its entries are of the size of its spread.
//
// A covariate column is a column with an entry in every row whose values
// are not all equal: a constant column is the mean itself, and an indicator
// column of a factor leaves rows without an entry. Columns with entries in
// some rows only are left as they are: their offset is not along 1, and
// centring them would fill them.
#include "model.h"

#include "members.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// Whether column j of W holds exactly one entry in every row (row order).
bool full_column(const Scsc<double>& W, int j) {
  const int first = W.colptr[j];
  if (W.colptr[j + 1] - first != W.nrow) return false;
  for (int r = 0; r < W.nrow; r++)
    if (W.rowind[first + r] != r) return false;
  return true;
}

// Whether column j is a covariate column: one entry in every row, not all
// equal.
bool covariate_column(const Scsc<double>& W, int j) {
  if (W.nrow < 2 || !full_column(W, j)) return false;
  const double* v = W.vals.data() + W.colptr[j];
  return std::any_of(v + 1, v + W.nrow, [&](double x) { return x != v[0]; });
}

// Whether the columns [first, last) of W sum to a nonzero constant: every
// row holds exactly one entry among them, all of one nonzero value (an
// intercept, a fixed factor or an interaction of factors).
bool sums_to_constant(const Scsc<double>& W, int first, int last) {
  if (first >= last || W.nrow < 1 || W.colptr[first] == W.colptr[first + 1]) return false;
  const double c = W.vals[W.colptr[first]];
  if (c == 0.0) return false;
  std::vector<int> count(static_cast<size_t>(W.nrow), 0);
  for (int j = first; j < last; j++)
    for (int e = W.colptr[j]; e < W.colptr[j + 1]; e++) {
      if (W.vals[e] != c) return false;
      if (++count[W.rowind[e]] > 1) return false;
    }
  return std::all_of(count.begin(), count.end(), [](int k) { return k == 1; });
}

// Whether column j's values spread beyond kSpread of their size. A
// searched column that varies less is the mean to within the digits its
// values hold: uncentred, the structural test reads it as aliased with the
// mean, as it is to working precision; centred, it would become a
// covariate made of those last digits.
constexpr double kSpread = 1e-10;

bool spreads(const Scsc<double>& W, int j) {
  const auto range = std::minmax_element(W.vals.begin() + W.colptr[j], W.vals.begin() + W.colptr[j + 1]);
  const double size = std::max(std::fabs(*range.first), std::fabs(*range.second));
  return *range.second - *range.first > kSpread * size;
}

// Column j less its mean, the mean taken in two passes so that it is
// accurate to the column's spread rather than to its offset.
void centre(Scsc<double>& W, int j) {
  double* v = W.vals.data() + W.colptr[j];
  const int n = W.nrow;
  double m = 0.0;
  for (int r = 0; r < n; r++) m += v[r];
  m /= n;
  double d = 0.0;
  for (int r = 0; r < n; r++) d += v[r] - m;
  m += d / n;
  for (int r = 0; r < n; r++) v[r] -= m;
}

}  // namespace

int Model::centre_covariates(const Formula& mixed, bool keep_request) {
  if (W1.nrow != W2.nrow || W2.colptr.empty()) return 0;
  // W2's columns that receive an inverse variance: those of the mixed
  // formula's structures (a fixed term that shares a structure's name among
  // them).
  std::vector<char> random(static_cast<size_t>(W2.ncol), 0);
  const std::vector<std::string> names = mixed.struc_names();
  for (int g = 0; g < static_cast<int>(names.size()); g++) {
    const auto at = W2map.find(names[g]);
    if (at == W2map.end()) continue;
    for (int c = at->second; c < at->second + mixed.neqs(g) && c < W2.ncol; c++) random[static_cast<size_t>(c)] = 1;
  }
  bool mean = false;
  for (const std::array<int, 2>& t : fixed_terms) {
    if (t[0] < 0 || t[1] > W2.ncol) continue;
    if (std::any_of(random.begin() + t[0], random.begin() + t[1], [](char x) { return x != 0; })) continue;
    if (sums_to_constant(W2, t[0], t[1])) {
      mean = true;
      break;
    }
  }
  if (!mean) return 0;

  std::vector<int> cols1, cols2;
  for (int j = 0; j < W1.ncol; j++)
    if (covariate_column(W1, j) && spreads(W1, j)) cols1.push_back(j);
  for (int j = 0; j < W2.ncol; j++)
    if (covariate_column(W2, j)) cols2.push_back(j);
  if (keep_request && !(cols1.empty() && cols2.empty())) {
    W1_request = W1;
    W2_request = W2;
  }
  for (int j : cols1) centre(W1, j);
  for (int j : cols2) centre(W2, j);
  // The rows the interchanges read; rows that were identical stay so, and
  // their duplicate codes with them.
  if (!cols1.empty()) W1rows.csc2csr(W1);
  return static_cast<int>(cols1.size() + cols2.size());
}
