#include "dense_models.h"

#include "closed_form.h"
#include "registrar.h"

#include <cstdint>
#include <utility>

using namespace closed_form;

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

  std::vector<T> packed(Dsym<T>::packed_length(n), T(0));
  size_t next = 0;
  for (int i = 1; i < n; i++)
    for (int j = 0; j < i; j++) packed[Dsym<T>::index(i, j)] = phi[next++];
  for (int i = 0; i < n; i++) packed[Dsym<T>::index(i, i)] = T(1);
  Dsym<T> r(n, packed);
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
