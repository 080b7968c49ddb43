/*
 * Builds the three uniform-correlation structures: cor uses the correlation alone, corv scales it
 * by one common variance, and corh scales it by one variance per level. store() checks the
 * parameters and keeps only the order and rho. A row of the inverse is then worked out on demand
 * from those two values and the variances, so store() must run before any row request.
 */
#include "cor_models.h"

#include "closed_form.h"
#include "registrar.h"

using namespace closed_form;

namespace {
// rho = phi_0. The closed-form inverse divides by ((n-1)rho + 1)(1 - rho),
// which is zero at rho = 1 and rho = -1/(n-1); order 1 has no off-diagonal.
template <typename T>
void store_uniform(const char* kw, VMtx<T>& m, Uniform<T>& mat) {
  const int n = m.size;
  const std::vector<T> phi = m.phi();
  need_at_least(kw, n, "correlation", phi.size(), 1);
  need_finite(kw, "correlation", phi, 1);
  const T rho = phi[0];
  // Example n = 5: the product is zero at rho = 1 or rho = -0.25, and need_correlation then
  // requires rho in (-0.25, 1); order 1 skips both checks.
  if (n > 1 && ((n - 1) * rho + 1) * (1 - rho) == 0) singular_correlation(kw, rho, n);
  if (n > 1) need_correlation(kw, rho, n, -1.0 / (n - 1));
  mat.nrow = n;
  // Only two numbers are kept, so no memory request is needed, whatever the order.
  mat.rho = rho;
}

template <typename T>
void uniform_inv_row(const char* kw, Uniform<T>& mat, int i, Vsp<T>& out) {
  check_row(kw, i, mat.nrow);
  mat.sparseInvRow(i, out);
}
}  // namespace

// ---- cor ----

template <typename T>
void cor<T>::store() {
  need_size("cor", this->size);
  store_uniform("cor", *this, mat);
}

template <typename T>
Vsp<T> cor<T>::get_s_inv_row(int i) {
  Vsp<T> row(mat.nrow);
  uniform_inv_row("cor", mat, i, row);
  return row;
}

template <typename T>
void cor<T>::get_s_inv_row(int i, Vsp<T>& out) {
  uniform_inv_row("cor", mat, i, out);
}

template <typename T>
void cor<T>::print(std::string fmt) {
  VMtx<T>::print(fmt);
  mat.print(fmt);
}

// ---- corv ----

template <typename T>
void corv<T>::store() {
  need_size("corv", this->size);
  const std::vector<T> s = this->sigma();
  need_at_least("corv", this->size, "variance", s.size(), 1);
  need_finite("corv", "variance", s, 1);
  need_variances("corv", s, 1);
  store_uniform("corv", *this, mat);
}

template <typename T>
Vsp<T> corv<T>::get_s_inv_row(int i) {
  Vsp<T> row(mat.nrow);
  get_s_inv_row(i, row);
  return row;
}

template <typename T>
void corv<T>::get_s_inv_row(int i, Vsp<T>& out) {
  uniform_inv_row("corv", mat, i, out);
  // Every entry of the inverse row is divided by the common variance s_0.
  scale_common(out, this->sigma()[0]);
}

template <typename T>
void corv<T>::print(std::string fmt) {
  VMtx<T>::print(fmt);
  mat.print(fmt);
}

// ---- corh ----

template <typename T>
void corh<T>::store() {
  const int n = this->size;
  need_size("corh", n);
  const std::vector<T> s = this->sigma();
  // corh needs exactly one variance per level, whereas ar1h accepts extra values.
  if (s.size() != static_cast<size_t>(n)) zk_stop("corh: parameter vector length does not equal structure size\n");
  need_finite("corh", "variance", s, n);
  need_positive("corh", s, n);
  store_uniform("corh", *this, mat);
}

template <typename T>
Vsp<T> corh<T>::get_s_inv_row(int i) {
  Vsp<T> row(mat.nrow);
  get_s_inv_row(i, row);
  return row;
}

template <typename T>
void corh<T>::get_s_inv_row(int i, Vsp<T>& out) {
  uniform_inv_row("corh", mat, i, out);
  // Entry (i, k) of the inverse is scaled by 1/sqrt(s_i s_k), with one factor per level.
  scale_levels(out, level_factors(this->sigma(), i, mat.nrow));
}

template <typename T>
void corh<T>::print(std::string fmt) {
  VMtx<T>::print(fmt);
  mat.print(fmt);
}

// Instantiated for double and given a static entry under each keyword, as the ar1 models are.
template class cor<double>;
template class corv<double>;
template class corh<double>;

static const VmClassEntry<cor<double>> cor_entry("cor");
static const VmClassEntry<corv<double>> corv_entry("corv");
static const VmClassEntry<corh<double>> corh_entry("corh");
