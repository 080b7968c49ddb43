/*
 * Rows and printing for the structured matrices, with closed-form inverse rows for compound
 * symmetry and AR(1). Each returning inverse-row method makes a row of length nrow and fills it
 * through its in-place overload, which clears the entries and appends columns in ascending order.
 * check_row stops on a bad index before any element is read.
 */
#include "structured.h"

#include "console.h"
#include "vsp_ops.h"
#include "zkerror.h"

#include <cstdlib>

// ---- Identity ----

template <typename T>
Vsp<T> Identity<T>::sparseRow(int i) {
  check_row("Identity", i, this->nrow);
  Vsp<T> row(this->nrow);
  append(row, i, value);
  return row;
}

template <typename T>
void Identity<T>::print(std::string fmt) {
  zk_printf("Identity class matrix\n");
  zk_printf(fmt.c_str(), value);
  zk_printf("\n");
}

// ---- Diagonal ----

template <typename T>
Vsp<T> Diagonal<T>::sparseRow(int i) {
  check_row("Diagonal", i, this->nrow);
  // store() sets diag apart from nrow, so a diag shorter than the order would be read past its end
  // without this stop.
  if (static_cast<size_t>(i) >= diag.size())
    zk_stop("Internal error: Diagonal row %d out of range (%d diagonal elements)\n", i, static_cast<int>(diag.size()));
  Vsp<T> row(this->nrow);
  append(row, i, diag[i]);
  return row;
}

template <typename T>
void Diagonal<T>::print(std::string fmt) {
  zk_printf("Diagonal class matrix with %d diagonal elements\n", static_cast<int>(diag.size()));
  for (T x : diag) zk_printf(fmt.c_str(), x);
  zk_printf("\n");
}

// ---- Uniform ----

// Every column, the zeros of rho = 0 included.
template <typename T>
Vsp<T> Uniform<T>::sparseRow(int i) {
  const int n = this->nrow;
  check_row("Uniform", i, n);
  Vsp<T> row(n);
  // Appends all n columns, rho included even when it is zero, so the row is dense.
  for (int j = 0; j < n; j++) append(row, j, j == i ? T(1) : rho);
  return row;
}

template <typename T>
Vsp<T> Uniform<T>::sparseInvRow(int i) {
  Vsp<T> row(this->nrow);
  sparseInvRow(i, row);
  return row;
}

// (I(1 - rho) + rho 11')^-1: diagonal ((n-2)rho + 1)/d, off-diagonal -rho/d,
// d = ((n-1)rho + 1)(1 - rho). Singular for rho = 1 or -1/(n-1): no check.
template <typename T>
void Uniform<T>::sparseInvRow(int i, Vsp<T>& out) {
  const int n = this->nrow;
  check_row("Uniform", i, n);
  clear_entries(out);
  if (n == 1) {
    // The matrix is [1] whatever rho is; the closed form would give 0/0 at rho = 1.
    append(out, 0, T(1));
    return;
  }
  // For n = 3 and rho = 0.5: d = (2*0.5 + 1)(0.5) = 1, on = (0.5 + 1)/1 = 1.5 and off = -0.5. Row
  // 0 times the matrix gives 1.5 - 0.25 - 0.25 = 1 on the diagonal and 0.75 - 0.5 - 0.25 = 0 off
  // it.
  const T d = ((n - 1) * rho + 1) * (1 - rho);
  const T on = ((n - 2) * rho + 1) / d;
  const T off = -rho / d;
  for (int j = 0; j < n; j++) append(out, j, j == i ? on : off);
}

template <typename T>
void Uniform<T>::print(std::string fmt) {
  const int n = this->nrow;
  const char* f = fmt.c_str();
  zk_printf("Uniform class matrix with off-diagonal elements:");
  zk_printf(f, rho);
  zk_printf("\n");
  zk_printf("Diagonal elements\n");
  for (int i = 0; i < n; i++) zk_printf(f, 1.0);
  zk_printf("\n");
  zk_printf("Dense matrix\n");
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++) zk_printf(f, j == i ? T(1) : rho);
    zk_printf("\n");
  }
  zk_printf("Inverse matrix\n");
  // One buffer serves every row, because the in-place sparseInvRow clears it before it appends.
  Vsp<T> row(n);
  for (int i = 0; i < n; i++) {
    sparseInvRow(i, row);
    for (T x : row.val) zk_printf(f, x);
    zk_printf("\n");
  }
}

// ---- Toeplitz ----

template <typename T>
T Toeplitz<T>::band(int k) const {
  // k comes from abs(i - j) and is never negative; bands beyond the stored ones read as zero.
  return static_cast<size_t>(k) < bands.size() ? bands[k] : 0;
}

// Exact zeros are left out; a NaN stays.
template <typename T>
Vsp<T> Toeplitz<T>::sparseRow(int i) {
  const int n = this->nrow;
  check_row("Toeplitz", i, n);
  Vsp<T> row(n);
  for (int j = 0; j < n; j++) {
    const T x = band(std::abs(i - j));
    if (x != 0) append(row, j, x);
  }
  return row;
}

template <typename T>
Vsp<T> Toeplitz<T>::sparseInvRow(int i) {
  Vsp<T> row(this->nrow);
  sparseInvRow(i, row);
  return row;
}

// The AR(1) inverse is tridiagonal: 1/e at the two ends of the diagonal,
// (1 + phi^2)/e inside it, -phi/e beside it, e = 1 - phi^2.
template <typename T>
void Toeplitz<T>::sparseInvRow(int i, Vsp<T>& out) {
  const int n = this->nrow;
  check_row("Toeplitz", i, n);
  // Order 1 reads only bands[0], and a larger order reads bands[1], so a larger order needs two
  // bands.
  const int need = n == 1 ? 1 : 2;
  if (static_cast<int>(bands.size()) < need)
    zk_stop("Internal error: Toeplitz of order %d has too few bands (%d) for its inverse\n", n,
            static_cast<int>(bands.size()));
  clear_entries(out);
  if (n == 1) {
    // A single element: no neighbours, and phi is not defined.
    append(out, 0, 1 / bands[0]);
    return;
  }
  const T phi = bands[1];
  const T e = 1 - phi * phi;
  const T side = -phi / e;
  if (i > 0) append(out, i - 1, side);
  // For phi = 0.5 and n = 3: e = 0.75 and side = -2/3; rows 0 and 2 have 4/3 on the diagonal, and
  // row 1 has 1.25/0.75 = 5/3.
  append(out, i, (i == 0 || i == n - 1) ? 1 / e : (1 + phi * phi) / e);
  if (i < n - 1) append(out, i + 1, side);
}

template <typename T>
std::vector<T> Toeplitz<T>::denseInvRow(int i) {
  std::vector<T> dense(static_cast<size_t>(this->nrow), 0);
  Vsp<T> row(this->nrow);
  sparseInvRow(i, row);
  // Scatters the sparse entries into a row of zeros of length nrow.
  for (size_t k = 0; k < row.idx.size(); k++) dense[row.idx[k]] = row.val[k];
  return dense;
}

template <typename T>
void Toeplitz<T>::print(std::string fmt) {
  const int n = this->nrow;
  zk_printf("Toeplitz class matrix with %d bands\n", static_cast<int>(bands.size()));
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++) zk_printf(fmt.c_str(), band(std::abs(i - j)));
    zk_printf("\n");
  }
}

template class Identity<double>;
template class Diagonal<double>;
template class Uniform<double>;
template class Toeplitz<double>;
