#include "known_models.h"
#include "variance_range.h"

#include "console.h"
#include "memory.h"
#include "registrar.h"
#include "ssym.h"
#include "zkerror.h"

#include "dmumps_instance.h"

#include <cmath>
#include <cstdint>
#include <vector>

static const VmClassEntry<vm<double>> vm_entry("vm");
static const VmClassEntry<vrk<double>> vrk_entry("vrk");
static const VmClassEntry<tvrk<double>> tvrk_entry("tvrk");

namespace {

// Copies the structure's fields and borrows its matrix. A model of another
// order than the matrix would hand out rows of the wrong length, or ask for
// rows the matrix does not have.
template <typename T, class M>
void take_over(M& m, known_struct<T>& ks) {
  if (!ks.mtx) zk_stop("%s model: no known inverse structure was given for it\n", m.name.c_str());
  if (ks.mtx->nrow != m.size)
    zk_stop("Known structure %s has order %d, the %s model has size %d\n", ks.source.c_str(), ks.mtx->nrow,
            m.name.c_str(), m.size);
  m.source = ks.source;
  m.singG = ks.singG;
  m.inverse = ks.inverse;
  m.logdet = ks.logdet;
  m.geneticGroups = ks.geneticGroups;
  m.mtx = ks.mtx;
}

// a and e: the first two variance parameters.
template <class M>
void take_parameters(M& m) {
  const std::vector<double> s = m.sigma();
  if (s.size() < 2)
    zk_stop("%s model needs two variance parameters, has %d\n", m.name.c_str(), static_cast<int>(s.size()));
  m.additive = s[0];
  m.non_additive = s[1];
  // a G + e I is no variance matrix for a negative a or e.
  if (m.additive < 0) zk_stop("%s: additive variance parameter is %g; variances must not be negative\n",
                              m.name.c_str(), m.additive);
  if (m.non_additive < 0)
    zk_stop("%s: non-additive variance parameter is %g; variances must not be negative\n", m.name.c_str(),
            m.non_additive);
  // Zero leaves its part out; a positive one is divided by and multiplied.
  if (m.additive != 0 && !variance_in_range(m.additive))
    zk_stop("%s: additive variance parameter is %s, outside the range " ZK_VARIANCE_RANGE " of variances\n",
            m.name.c_str(), variance_text(m.additive).c_str());
  if (m.non_additive != 0 && !variance_in_range(m.non_additive))
    zk_stop("%s: non-additive variance parameter is %s, outside the range " ZK_VARIANCE_RANGE " of variances\n",
            m.name.c_str(), variance_text(m.non_additive).c_str());
}

template <class M>
void print_structure(const M& m) {
  zk_printf("Source: %s\n", m.source.c_str());
  zk_printf("Singular G: %s\n", m.singG.c_str());
  zk_printf("Inverse: %d\n", m.inverse);
  zk_printf("Log determinant: %g\n", m.logdet);
  zk_printf("Genetic groups: %d %d\n", m.geneticGroups[0], m.geneticGroups[1]);
}

// Every position of the order-2n matrix assumes K stores all its diagonal.
void require_diagonal(const Ssym<double>& K, const std::string& source) {
  for (int i = 0; i < K.nrow; i++) {
    bool found = false;
    for (int k = K.rowptr[i]; k < K.rowptr[i + 1] && !found; k++) found = K.colind[k] == i;
    if (!found)
      zk_stop("Known structure %s has no diagonal entry in row %d: a tvrk model needs every one\n", source.c_str(),
              i + 1);
  }
}

}  // namespace

std::vector<double> schur_lower(int N, int n, std::vector<int>& rows, std::vector<int>& cols,
                                std::vector<double>& vals) {
  const size_t un = static_cast<size_t>(n > 0 ? n : 0);
  require_memory(static_cast<double>(un) * static_cast<double>(un) * sizeof(double),
                 zk_format("tvrk: the Schur complement of order %d", n));
  std::vector<int> schur_vars(un);
  for (int i = 0; i < n; i++) schur_vars[i] = i + 1;
  std::vector<double> schur(un * un, 0.0);
  std::vector<int> null_pivots(un, -1);

  DmumpsInstance solver("tvrk: ");
  DMUMPS_STRUC_C& id = solver.id;
  id.icntl[0] = id.icntl[1] = id.icntl[2] = id.icntl[3] = -1;  // silent
  id.icntl[13] = 100;  // working space increase, percent
  id.n = N;
  id.nnz = static_cast<MUMPS_INT8>(vals.size());
  id.irn = rows.data();
  id.jcn = cols.data();
  id.a = vals.data();
  solver.schur_onto(n, schur_vars.data(), schur.data());
  id.pivnul_list = null_pivots.data();
  solver.run(1, "analysis");
  solver.factorise();
  solver.terminate();
  return schur;
}

template <typename T>
void vm<T>::ainv(known_struct<T>& ks) {
  take_over(*this, ks);
}

template <typename T>
Vsp<T> vm<T>::get_s_inv_row(int i) {
  return mtx->sparseRow(i);
}

template <typename T>
void vm<T>::get_s_inv_row(int i, Vsp<T>& out) {
  mtx->sparseRow(i, out);
}

template <typename T>
void vm<T>::permutation(std::vector<int>& p) {
  mtx->eperm(p);
}

template <typename T>
void vm<T>::summary() {
  mtx->summary();
}

template <typename T>
void vm<T>::print(std::string fmt) {
  zk_printf("Known inverse structure\n");
  VMtx<T>::print(fmt);
  print_structure(*this);
  mtx->print(fmt);
}

template <typename T>
void vrk<T>::ainv(known_struct<T>& ks) {
  take_over(*this, ks);
  take_parameters(*this);
  if (!dynamic_cast<Dsym<T>*>(mtx))
    zk_stop("Known structure %s is sparse: a vrk model needs G, read with tolvane 1\n", source.c_str());
  vinv = mtx->aBei(additive, non_additive);
  with_context(zk_format("Known structure %s: ", source.c_str()), [&] { vinv.invert(); });
}

template <typename T>
Vsp<T> vrk<T>::get_s_inv_row(int i) {
  return vinv.sparseRow(i);
}

template <typename T>
void vrk<T>::get_s_inv_row(int i, Vsp<T>& out) {
  vinv.sparseRow(i, out);
}

template <typename T>
void vrk<T>::permutation(std::vector<int>& p) {
  vinv.eperm(p);
}

template <typename T>
void vrk<T>::print(std::string fmt) {
  zk_printf("Known Tolvane inverse structure\n");
  VMtx<T>::print(fmt);
  print_structure(*this);
  zk_printf("Additive parameter: %g\n", additive);
  zk_printf("Non-additive parameter: %g\n", non_additive);
  vinv.print(fmt);
}

// The order-2n matrix [K/a, -K/a; -K/a, K/a + I/e] by its lower triangle,
// 1-based; its Schur complement on the first n variables is (a G + e I)^-1.
template <typename T>
void tvrk<T>::ainv(known_struct<T>& ks) {
  take_over(*this, ks);
  take_parameters(*this);
  auto* K = dynamic_cast<Ssym<T>*>(mtx);
  if (!K)
    zk_stop("Known structure %s is dense: a tvrk model needs G^-1 as a triplet table read with tolvane 0\n",
            source.c_str());
  require_diagonal(*K, source);
  const double a = additive, e = non_additive;

  const int n = this->size;
  const int N = checked_int(2 * static_cast<int64_t>(n), "tvrk");
  const size_t nz = static_cast<size_t>(mtx->nnz());
  const size_t un = static_cast<size_t>(n);
  const size_t total = 4 * nz - un;
  // Held at once at the solver's return: the order-2n matrix's entries, the
  // dense Schur buffer of n x n and the packed inverse made from it.
  const double nn = static_cast<double>(un) * static_cast<double>(un);
  require_memory(static_cast<double>(total) * (2 * sizeof(int) + sizeof(double)) + nn * sizeof(double) +
                     (nn + static_cast<double>(un)) / 2 * sizeof(double),
                 zk_format("tvrk: a structure of order %d (its Schur complement and inverse)", n));
  std::vector<int> rows(total, 0), cols(total, 0);
  std::vector<double> vals(total, 0.0);
  mtx->rcv(rows.data(), cols.data(), vals.data(), 1);

  size_t mirrored = 2 * nz;
  for (size_t k = 0; k < nz; k++) {
    const int p = rows[k], q = cols[k];
    const double v = vals[k] / a;
    vals[k] = v;
    rows[nz + k] = n + p;
    cols[nz + k] = q;
    vals[nz + k] = -v;
    if (p != q) {
      rows[mirrored] = n + q;
      cols[mirrored] = p;
      vals[mirrored] = -v;
      mirrored++;
    }
    const size_t t = 3 * nz - un + k;
    rows[t] = n + p;
    cols[t] = n + q;
    vals[t] = p == q ? v + 1.0 / e : v;
  }
  // The solver takes an infinity or NaN without complaint and hands back a
  // complement of NaNs; a zero parameter or an overflow shows up here.
  for (double v : vals)
    if (!std::isfinite(v))
      zk_stop("tvrk model: additive %g and non-additive %g give a matrix entry that is not a finite number\n", a, e);

  const std::vector<double> schur = schur_lower(N, n, rows, cols, vals);
  vinv = Dsym<T>(n);
  for (size_t i = 0; i < un; i++)
    for (size_t j = i; j < un; j++) vinv.packed[j * (j + 1) / 2 + i] = schur[i * un + j];
}

template <typename T>
Vsp<T> tvrk<T>::get_s_inv_row(int i) {
  return vinv.sparseRow(i);
}

template <typename T>
void tvrk<T>::get_s_inv_row(int i, Vsp<T>& out) {
  vinv.sparseRow(i, out);
}

template class vm<double>;
template class vrk<double>;
template class tvrk<double>;
