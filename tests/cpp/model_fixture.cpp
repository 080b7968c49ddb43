/*
 * Builds a test Model from the R variables W, S and p. The non-zeros of W become W1, in column and
 * row form, with a duplicate code for each row. S is copied as it is. The fixed columns W2 are
 * eigenvectors of S whose eigenvalues are near zero. p becomes the 0-based perm, and every pair of
 * rows is marked as a legal swap. Cinv is computed in R as the generalized inverse of X'SX, where
 * X is W's rows in the order of the allocation.
 */
#include "model_fixture.h"
#include "cooll.h"
#include "embedded_r.h"

#include <cmath>

// m must be a real matrix with a dim attribute; its values are copied in R's column-major order.
Dense<double> dense_of(SEXP m) {
  SEXP dim = Rf_getAttrib(m, R_DimSymbol);
  Dense<double> d(INTEGER(dim)[0], INTEGER(dim)[1]);
  for (size_t k = 0; k < d.data.size(); k++) d.data[k] = REAL(m)[k];
  return d;
}

double max_diff(const Dense<double>& a, const Dense<double>& b) {
  double d = 0.0;
  for (size_t k = 0; k < a.data.size(); k++) d = std::max(d, std::fabs(a.data[k] - b.data[k]));
  // Sizes that differ give INFINITY, so a shape mismatch never passes a tolerance.
  return a.data.size() == b.data.size() ? d : INFINITY;
}

Fixture::Fixture(const std::string& setup, int neqA_) : neqA(neqA_) {
  r_eval(setup);
  Dense<double> W = dense_of(r_eval("W"));
  Cooll<double> list;
  list.nrow = W.nrow;
  list.ncol = W.ncol;
  for (int i = 0; i < W.nrow; i++)
    for (int j = 0; j < W.ncol; j++) {
      // Entry (i, j) of a column-major matrix sits at i + j*nrow; the size_t cast keeps the
      // product out of int range.
      const double w = W.data[i + static_cast<size_t>(j) * W.nrow];
      if (w != 0.0) list.entries.push_back({i, j, w});
    }
  model.W1.list2scsc(list);
  model.W1rows.csc2csr(model.W1);
  // One code per row of W, all 0, before row_dups.
  model.dup_code.assign(W.nrow, 0);
  model.W1rows.row_dups(model.dup_code);
  model.S = dense_of(r_eval("S"));
  // The fixed columns: a basis of S's null space, which the fixed columns
  // of a model span.
  Dense<double> F = dense_of(r_eval("local({ e <- eigen(S, symmetric = TRUE); "
                                    "e$vectors[, abs(e$values) <= 1e-9 * max(abs(e$values)), drop = FALSE] })"));
  Cooll<double> fixed;
  fixed.nrow = F.nrow;
  fixed.ncol = F.ncol;
  for (int i = 0; i < F.nrow; i++)
    for (int j = 0; j < F.ncol; j++) {
      const double v = F.data[i + static_cast<size_t>(j) * F.nrow];
      if (v != 0.0) fixed.entries.push_back({i, j, v});
    }
  model.W2.list2scsc(fixed);
  for (int j = 0; j < F.ncol; j++) model.W2_fixed.push_back(j);
  SEXP p = r_eval("as.integer(p)");
  model.perm.assign(INTEGER(p), INTEGER(p) + Rf_length(p));
  for (int& x : model.perm) x -= 1;
  model.legal_swaps = Dsym<int>(W.nrow);
  for (int i = 0; i < W.nrow; i++)
    for (int j = 0; j < i; j++) model.legal_swaps.packed[Dsym<int>::index(i, j)] = 1;
  model.Cinv = inverse_for(model.perm);
}

Dense<double> Fixture::inverse_for(const std::vector<int>& alloc) const {
  std::string v = "c(";
  // alloc is 0-based and R indices are 1-based: {2, 0} becomes "c(3,1)".
  for (size_t i = 0; i < alloc.size(); i++) v += (i ? "," : "") + std::to_string(alloc[i] + 1);
  std::string X = "W[" + v + "), , drop = FALSE]";
  // A Moore-Penrose inverse, so a singular X'SX, as with kIndicatorSingular, still gets one.
  Dense<double> T = dense_of(r_eval("MASS::ginv(t(" + X + ") %*% S %*% " + X + ")"));
  // A neqA of 0 means all columns.
  T.neqA = neqA > 0 ? neqA : T.nrow;
  T.rank = INTEGER(r_eval("qr(t(" + X + ") %*% S %*% " + X + ")$rank"))[0];
  return T;
}
