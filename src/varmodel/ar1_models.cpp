/*
 * Builds the three first-order autoregressive variance structures from the user's parameters and
 * hands out rows of their inverses. store() validates the parameters with the closed_form checks
 * and fills the Toeplitz bands once. Every later row or print call reads only those bands and the
 * variance values, so store() must run first. Each class takes its correlation-inverse row from
 * the Toeplitz matrix, then applies its own variance scaling.
 */
#include "ar1_models.h"

#include "closed_form.h"
#include "console.h"
#include "memory.h"
#include "registrar.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>

using namespace closed_form;

namespace {
// bands[k] = phi_0^k. The inverse divides by 1 - phi^2, zero at phi = +-1;
// order 1 has no neighbour and does not read phi.
template <typename T>
void store_bands(const char* kw, VMtx<T>& m, Toeplitz<T>& mat) {
  // phi[0] is the only correlation used; any further values are not read here.
  const int n = m.size;
  const std::vector<T> phi = m.phi();
  need_at_least(kw, n, "correlation", phi.size(), 1);
  need_finite(kw, "correlation", phi, 1);
  const T p = phi[0];
  // p = +-1 is caught first with the singular message; need_correlation then refuses any other p
  // outside (-1, 1) when n > 1.
  if (n > 1 && 1 - p * p == 0) singular_correlation(kw, p, n);
  need_correlation(kw, p, n, -1.0);
  // Only n bands are stored, so the memory asked for grows linearly with the order, and it is
  // checked before assign allocates.
  require_memory(static_cast<double>(n) * sizeof(T), zk_format("%s: a structure of order %d", kw, n));
  mat.nrow = n;
  mat.bands.assign(static_cast<size_t>(n), T(1));
  // Example: p = 0.5, n = 4 gives bands 1, 0.5, 0.25, 0.125; entry (i, j) is bands[|i - j|].
  for (int k = 1; k < n; k++) mat.bands[k] = std::pow(p, k);
}

template <typename T>
void bands_inv_row(const char* kw, Toeplitz<T>& mat, int i, Vsp<T>& out) {
  // The row index is checked against the stored order before the Toeplitz matrix reads it.
  check_row(kw, i, mat.nrow);
  mat.sparseInvRow(i, out);
}

template <typename T>
void print_rows(const char* title, int rows, int cols, const std::string& fmt,
                const std::function<std::vector<T>(int)>& row) {
  zk_printf("%s", title);
  for (int i = 0; i < rows; i++) {
    const std::vector<T> r = row(i);
    for (int j = 0; j < cols; j++) zk_printf(fmt.c_str(), r[j]);
    zk_printf("\n");
  }
}
}  // namespace

// ---- ar1 ----

template <typename T>
void ar1<T>::store() {
  need_size("ar1", this->size);
  store_bands("ar1", *this, mat);
}

template <typename T>
Vsp<T> ar1<T>::get_s_inv_row(int i) {
  // V = R for ar1, so the correlation inverse row is returned unscaled.
  Vsp<T> row(mat.nrow);
  bands_inv_row("ar1", mat, i, row);
  return row;
}

template <typename T>
void ar1<T>::get_s_inv_row(int i, Vsp<T>& out) {
  bands_inv_row("ar1", mat, i, out);
}

template <typename T>
void ar1<T>::print(std::string fmt) {
  VMtx<T>::print(fmt);
  mat.print(fmt);
}

// ---- ar1v ----

template <typename T>
void ar1v<T>::store() {
  need_size("ar1v", this->size);
  // The variance is checked before the correlation, so a bad s_0 is reported first.
  const std::vector<T> s = this->sigma();
  need_at_least("ar1v", this->size, "variance", s.size(), 1);
  need_finite("ar1v", "variance", s, 1);
  need_variances("ar1v", s, 1);
  store_bands("ar1v", *this, mat);
}

template <typename T>
Vsp<T> ar1v<T>::get_s_inv_row(int i) {
  Vsp<T> row(mat.nrow);
  get_s_inv_row(i, row);
  return row;
}

template <typename T>
void ar1v<T>::get_s_inv_row(int i, Vsp<T>& out) {
  bands_inv_row("ar1v", mat, i, out);
  // V^-1 = R^-1 / s_0: with s_0 = 2, every entry of the row is halved.
  scale_common(out, this->sigma()[0]);
}

template <typename T>
std::vector<T> ar1v<T>::get_d_row(int i) {
  check_row("ar1v", i, mat.nrow);
  const T s0 = this->sigma()[0];
  std::vector<T> r(static_cast<size_t>(mat.nrow));
  // Example: p = 0.5, s_0 = 2, i = 0 gives 2, 1, 0.5, 0.25, ...
  for (int j = 0; j < mat.nrow; j++) r[j] = mat.bands[std::abs(i - j)] * s0;
  return r;
}

template <typename T>
std::vector<T> ar1v<T>::get_d_inv_row(int i) {
  check_row("ar1v", i, mat.nrow);
  const T s0 = this->sigma()[0];
  std::vector<T> r = mat.denseInvRow(i);
  for (T& x : r) x /= s0;
  return r;
}

template <typename T>
void ar1v<T>::print(std::string fmt) {
  VMtx<T>::print(fmt);
  const int n = mat.nrow;
  zk_printf("ar1v: Correlation matrix\n");
  mat.print(fmt);
  print_rows<T>("ar1v: Variance matrix\n", n, n, fmt, [this](int i) { return get_d_row(i); });
  print_rows<T>("ar1v: Inverse variance matrix\n", n, n, fmt, [this](int i) { return get_d_inv_row(i); });
}

// ---- ar1h ----

// Variance values beyond the first n are kept but read by no row.
template <typename T>
void ar1h<T>::store() {
  const int n = this->size;
  need_size("ar1h", n);
  const std::vector<T> s = this->sigma();
  // One variance per level, at least n in all, each finite, positive and within the variance
  // range.
  need_at_least("ar1h", n, "variance", s.size(), n);
  need_finite("ar1h", "variance", s, n);
  need_positive("ar1h", s, n);
  store_bands("ar1h", *this, mat);
}

template <typename T>
Vsp<T> ar1h<T>::get_s_inv_row(int i) {
  Vsp<T> row(mat.nrow);
  get_s_inv_row(i, row);
  return row;
}

template <typename T>
void ar1h<T>::get_s_inv_row(int i, Vsp<T>& out) {
  bands_inv_row("ar1h", mat, i, out);
  const std::vector<T> s = this->sigma();
  // Entry (i, k) of V^-1 is that of R^-1 times 1/sqrt(s_i s_k); with s_i = 4 and s_k = 1, the
  // factor is 0.5.
  scale_levels(out, level_factors(s, i, s.size()));
}

// Rows have n values, so the scaling stops at n even when more variance
// values were given.
template <typename T>
std::vector<T> ar1h<T>::get_d_row(int i) {
  check_row("ar1h", i, mat.nrow);
  const std::vector<T> s = this->sigma();
  std::vector<T> r(static_cast<size_t>(mat.nrow));
  for (int j = 0; j < mat.nrow; j++) r[j] = mat.bands[std::abs(i - j)];
  const size_t levels = std::min(s.size(), r.size());
  // Entry (i, k) of V is p^|i-k| sqrt(s_i s_k); store() guarantees at least n variances, so every
  // column is scaled.
  for (size_t k = 0; k < levels; k++) r[k] *= std::sqrt(s[i] * s[k]);
  return r;
}

template <typename T>
std::vector<T> ar1h<T>::get_d_inv_row(int i) {
  check_row("ar1h", i, mat.nrow);
  const std::vector<T> s = this->sigma();
  std::vector<T> r = mat.denseInvRow(i);
  const size_t levels = std::min(s.size(), r.size());
  for (size_t k = 0; k < levels; k++) r[k] *= 1 / std::sqrt(s[i] * s[k]);
  return r;
}

// One row per level and one column per level, capped at the order.
template <typename T>
void ar1h<T>::print(std::string fmt) {
  VMtx<T>::print(fmt);
  const int levels = std::min(static_cast<int>(this->sigma().size()), mat.nrow);
  zk_printf("ar1h: Unscaled correlation matrix\n");
  mat.print(fmt);
  print_rows<T>("ar1h: Variance matrix\n", levels, levels, fmt, [this](int i) { return get_d_row(i); });
  print_rows<T>("ar1h: Inverse variance matrix\n", levels, levels, fmt, [this](int i) { return get_d_inv_row(i); });
}

// Explicit instantiations for double, matching the extern declarations in the header.
template class ar1<double>;
template class ar1v<double>;
template class ar1h<double>;

// One static entry per keyword, constructed at load time for the class it names.
static const VmClassEntry<ar1<double>> ar1_entry("ar1");
static const VmClassEntry<ar1v<double>> ar1v_entry("ar1v");
static const VmClassEntry<ar1h<double>> ar1h_entry("ar1h");
