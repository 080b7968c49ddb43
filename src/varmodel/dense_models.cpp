#include "dense_models.h"

#include "closed_form.h"
#include "registrar.h"

#include <cstdint>
#include <utility>

using namespace closed_form;

namespace {

// The order of the first leading minor of m that is not positive; 0 when m is
// positive definite. Factorises a copy: m itself is left as it is.
int non_positive_minor(const Dsym<double>& m) {
  std::vector<double> p(m.packed.begin(), m.packed.end());
  const lapack_int info = LAPACKE_dpptrf(LAPACK_ROW_MAJOR, 'L', m.nrow, p.data());
  return info > 0 ? static_cast<int>(info) : 0;
}

}  // namespace

// ---- corgh ----

// phi lists the strict lower triangle of R row by row, (1,0), (2,0), (2,1),
// (3,0), ...; values past the n(n-1)/2 that R needs are not read.
template <typename T>
void corgh<T>::store() {
  const int n = this->size;
  need_size("corgh", n);
  const std::vector<T> phi = this->phi();
  const std::vector<T> s = this->sigma();
  const int64_t m = static_cast<int64_t>(n) * (n - 1) / 2;
  need_at_least("corgh", n, "correlation", phi.size(), m);
  need_at_least("corgh", n, "variance", s.size(), n);
  need_finite("corgh", "correlation", phi, static_cast<size_t>(m));
  need_finite("corgh", "variance", s, n);
  need_positive("corgh", s, n);
  for (int64_t k = 0; k < m; k++)
    if (!(phi[k] > -1 && phi[k] < 1))
      zk_stop("corgh: correlation parameter %lld is %g, outside (-1, 1)\n", static_cast<long long>(k + 1),
              static_cast<double>(phi[k]));

  std::vector<T> packed(Dsym<T>::packed_length(n), T(0));
  size_t next = 0;
  for (int i = 1; i < n; i++)
    for (int j = 0; j < i; j++) packed[Dsym<T>::index(i, j)] = phi[next++];
  for (int i = 0; i < n; i++) packed[Dsym<T>::index(i, i)] = T(1);
  Dsym<T> r(n, packed);
  if (const int k = non_positive_minor(r))
    zk_stop("corgh: the correlation parameters do not form a positive definite matrix (leading minor %d)\n", k);
  Dsym<T> r_inv(n, std::move(packed));
  r_inv.invert();
  mat = std::move(r);
  mat_inv = std::move(r_inv);
}

// Entries of R^-1 below 1e-8 of its largest magnitude are left out.
template <typename T>
Vsp<T> corgh<T>::get_s_inv_row(int i) {
  check_row("corgh", i, mat_inv.nrow);
  Vsp<T> row = mat_inv.sparseRow(i);
  scale_levels(row, level_factors(this->sigma(), i, mat_inv.nrow));
  return row;
}

// All n entries, zeros included.
template <typename T>
void corgh<T>::get_s_inv_row(int i, Vsp<T>& out) {
  check_row("corgh", i, mat_inv.nrow);
  mat_inv.sparseRow(i, out);
  scale_levels(out, level_factors(this->sigma(), i, mat_inv.nrow));
}

template <typename T>
void corgh<T>::print(std::string fmt) {
  VMtx<T>::print(fmt);
  mat.print(fmt);
}

// ---- us ----

// s is the packed lower triangle of V by rows: (0,0), (1,0), (1,1), (2,0), ...
template <typename T>
void us<T>::store() {
  const int n = this->size;
  need_size("us", n);
  const std::vector<T> s = this->sigma();
  need_exactly("us", n, "variance", s.size(), static_cast<int64_t>(n) * (n + 1) / 2);
  need_finite("us", "variance", s, s.size());
  Dsym<T> v(n, s);
  for (int i = 0; i < n; i++) {
    const size_t d = Dsym<T>::index(i, i);
    if (!(s[d] > 0))
      zk_stop("us: variance parameter %d (diagonal element %d) is %g; variances must be positive\n",
              static_cast<int>(d + 1), i + 1, static_cast<double>(s[d]));
    if (!variance_in_range(static_cast<double>(s[d])))
      zk_stop("us: variance parameter %d (diagonal element %d) is %s, outside the range " ZK_VARIANCE_RANGE
              " of variances\n",
              static_cast<int>(d + 1), i + 1, variance_text(static_cast<double>(s[d])).c_str());
  }
  if (const int k = non_positive_minor(v))
    zk_stop("us: the variance parameters do not form a positive definite matrix (leading minor %d)\n", k);
  Dsym<T> v_inv = v;
  v_inv.invert();
  mat = std::move(v);
  mat_inv = std::move(v_inv);
}

template <typename T>
Vsp<T> us<T>::get_s_inv_row(int i) {
  Vsp<T> row(mat_inv.nrow);
  get_s_inv_row(i, row);
  return row;
}

// Every column, zeros included.
template <typename T>
void us<T>::get_s_inv_row(int i, Vsp<T>& out) {
  check_row("us", i, mat_inv.nrow);
  mat_inv.sparseRow(i, out);
}

template <typename T>
void us<T>::print(std::string fmt) {
  VMtx<T>::print(fmt);
  mat.print(fmt);
}

template class corgh<double>;
template class us<double>;

static const VmClassEntry<corgh<double>> corgh_entry("corgh");
static const VmClassEntry<us<double>> us_entry("us");
