/*
 * Validates and stores the variance models id, ide, idv and idh, then hands out rows of V^-1 from
 * the stored matrix; the classes are instantiated for double and each gets a VmClassEntry under
 * its keyword. store() reads sigma(), checks it, and fills mat, so it must run before any
 * get_s_inv_row, which reads only mat. id, ide and idv share two helpers and differ only in
 * whether a variance value is required. Each inverse row is emptied and then given its single
 * diagonal entry, one over the variance.
 */
#include "id_models.h"

#include "closed_form.h"
#include "registrar.h"

using namespace closed_form;

namespace {
// v = s_0, or 1 when the model has no variance value.
template <typename T>
void store_identity(const char* kw, VMtx<T>& m, Identity<T>& mat, bool variance_required) {
  need_size(kw, m.size);
  const std::vector<T> s = m.sigma();
  if (variance_required) need_at_least(kw, m.size, "variance", s.size(), 1);
  // Only s_0 is checked: any further variance values are never read.
  if (!s.empty()) {
    need_finite(kw, "variance", s, 1);
    need_variances(kw, s, 1);
  }
  mat.nrow = m.size;
  // With s = {4}, v = 4 and each inverse row holds 0.25; id and ide without a variance value get v
  // = 1 and entries of 1.
  mat.value = s.empty() ? T(1) : s[0];
}

template <typename T>
void identity_inv_row(const char* kw, const Identity<T>& mat, int i, Vsp<T>& out) {
  check_row(kw, i, mat.nrow);
  // Clearing first keeps a reused row from carrying entries of an earlier row.
  clear_entries(out);
  append(out, i, 1 / mat.value);
}
}  // namespace

// ---- id ----

template <typename T>
void id<T>::store() {
  store_identity("id", *this, mat, false);
}

template <typename T>
Vsp<T> id<T>::get_s_inv_row(int i) {
  // The row spans all nrow columns but holds one entry.
  Vsp<T> row(mat.nrow);
  identity_inv_row("id", mat, i, row);
  return row;
}

template <typename T>
void id<T>::get_s_inv_row(int i, Vsp<T>& out) {
  identity_inv_row("id", mat, i, out);
}

template <typename T>
void id<T>::print(std::string fmt) {
  VMtx<T>::print(fmt);
  mat.print(fmt);
}

// ---- ide ----

template <typename T>
void ide<T>::store() {
  store_identity("ide", *this, mat, false);
}

template <typename T>
Vsp<T> ide<T>::get_s_inv_row(int i) {
  Vsp<T> row(mat.nrow);
  identity_inv_row("ide", mat, i, row);
  return row;
}

template <typename T>
void ide<T>::get_s_inv_row(int i, Vsp<T>& out) {
  identity_inv_row("ide", mat, i, out);
}

template <typename T>
void ide<T>::print(std::string fmt) {
  VMtx<T>::print(fmt);
  mat.print(fmt);
}

// ---- idv ----

template <typename T>
void idv<T>::store() {
  // Unlike id and ide, idv refuses an empty variance list here.
  store_identity("idv", *this, mat, true);
}

template <typename T>
Vsp<T> idv<T>::get_s_inv_row(int i) {
  Vsp<T> row(mat.nrow);
  identity_inv_row("idv", mat, i, row);
  return row;
}

template <typename T>
void idv<T>::get_s_inv_row(int i, Vsp<T>& out) {
  identity_inv_row("idv", mat, i, out);
}

template <typename T>
void idv<T>::print(std::string fmt) {
  VMtx<T>::print(fmt);
  mat.print(fmt);
}

// ---- idh ----

// Every variance value goes on the diagonal; rows read the first n.
template <typename T>
void idh<T>::store() {
  const int n = this->size;
  need_size("idh", n);
  const std::vector<T> s = this->sigma();
  need_at_least("idh", n, "variance", s.size(), n);
  need_finite("idh", "variance", s, n);
  need_variances("idh", s, n);
  mat.nrow = n;
  // All of s is kept, even past n, but only the first n values were checked and rows read diag[i]
  // only for i below n.
  mat.diag = s;
}

template <typename T>
Vsp<T> idh<T>::get_s_inv_row(int i) {
  Vsp<T> row(mat.nrow);
  get_s_inv_row(i, row);
  return row;
}

template <typename T>
void idh<T>::get_s_inv_row(int i, Vsp<T>& out) {
  check_row("idh", i, mat.nrow);
  clear_entries(out);
  append(out, i, 1 / mat.diag[i]);
}

template <typename T>
void idh<T>::print(std::string fmt) {
  VMtx<T>::print(fmt);
  mat.print(fmt);
}

template class id<double>;
template class ide<double>;
template class idv<double>;
template class idh<double>;

static const VmClassEntry<id<double>> id_entry("id");
static const VmClassEntry<idv<double>> idv_entry("idv");
static const VmClassEntry<idh<double>> idh_entry("idh");
static const VmClassEntry<ide<double>> ide_entry("ide");
