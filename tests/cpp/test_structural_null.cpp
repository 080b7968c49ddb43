// The structural null space of C = K + X'SX, decided from the design alone,
// against dense algebra in R: the null space of (I - P_F) X restricted to
// the columns K leaves free, from a singular value decomposition of that
// matrix (no cross-products, so no squared conditioning).
#include "cooll.h"
#include "embedded_r.h"
#include "model_fixture.h"
#include "structural_null.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

Scsc<double> sparse_of(const Dense<double>& A) {
  Cooll<double> list;
  list.nrow = A.nrow;
  list.ncol = A.ncol;
  for (int i = 0; i < A.nrow; i++)
    for (int j = 0; j < A.ncol; j++) {
      const double v = A.data[i + static_cast<size_t>(j) * A.nrow];
      if (v != 0.0) list.entries.push_back({i, j, v});
    }
  Scsc<double> out;
  out.list2scsc(list);
  return out;
}

const char* kReference = R"(
  sn_ind <- function(f, k) outer(f, seq_len(k), "==") * 1
  # Projector onto the null space of (I - P_F) X[alloc, free].
  sn_projector <- function(X, F, alloc, free) {
    Xa <- X[alloc, , drop = FALSE]
    Z <- if (ncol(F)) qr.resid(qr(F), Xa) else Xa
    Z <- Z[, free, drop = FALSE]
    s <- svd(Z, nu = 0, nv = ncol(Z))
    top <- max(s$d, sqrt(colSums(Xa^2)))
    V <- s$v[, c(s$d, rep(0, ncol(Z) - length(s$d))) <= 1e-9 * top, drop = FALSE]
    N <- matrix(0, ncol(X), ncol(V)); N[free, ] <- V
    N %*% t(N)
  }
)";

}  // namespace

// Designs of a few units: X the searched columns, F the fixed ones, the
// allocation (1-based) and the columns K leaves free. The basis returned
// is orthonormal and spans the reference's null space exactly.
TEST(StructuralNull, AgainstTheNullSpaceOfTheResidualDesign) {
  r_eval(kReference);
  struct Case {
    const char* what;
    const char* X;
    const char* F;
    const char* alloc;
    const char* free;
    int d;
  };
  const Case cases[] = {
      {"treatments in fixed blocks: the mean", "sn_ind(c(1, 2, 3, 2, 3, 1, 3, 1, 2), 3)",
       "cbind(1, sn_ind(rep(1:3, each = 3), 3))", "1:9", "1:3", 1},
      {"two groups in separate blocks: disconnected", "sn_ind(c(1, 2, 1, 2, 3, 4, 3, 4), 4)",
       "sn_ind(rep(1:2, each = 4), 2)", "1:8", "1:4", 2},
      {"an allocation that joins them", "sn_ind(c(1, 2, 1, 2, 3, 4, 3, 4), 4)", "sn_ind(rep(1:2, each = 4), 2)",
       "c(1, 2, 5, 4, 3, 6, 7, 8)", "1:4", 1},
      {"every treatment a column of the field", "sn_ind(rep(1:4, 4), 4)",
       "cbind(1, sn_ind(rep(1:4, each = 4), 4), sn_ind(rep(1:4, 4), 4))", "1:16", "1:4", 4},
      {"no fixed columns, a level never allocated", "sn_ind(c(1, 2, 3, 1, 2, 3), 4)", "matrix(0, 6, 0)", "6:1",
       "1:4", 1},
      {"K on treatment 1 leaves the mean no null vector", "sn_ind(c(1, 2, 3, 2, 3, 1, 3, 1, 2), 3)",
       "cbind(1, sn_ind(rep(1:3, each = 3), 3))", "1:9", "2:3", 0},
      {"a covariate with an offset of 1e6 beside the treatments",
       "cbind(sn_ind(rep(1:3, 3), 3), 1e6 + c(0.3, -1.2, 0.8, 0.1, -0.6, 1.7, -0.2, 0.9, -1.4))", "matrix(1, 9, 1)",
       "c(2, 7, 1, 9, 3, 5, 4, 8, 6)", "1:4", 1},
      {"a covariate aliased with a fixed one, and the mean", "cbind(sn_ind(rep(1:3, 3), 3), 2 * (1:9) + 5)",
       "cbind(1, 1:9)", "1:9", "1:4", 2},
      {"W1 rows of two entries: the mean of each factor", "cbind(sn_ind(c(1, 2, 1, 2, 1, 2), 2), sn_ind(c(1, 1, 2, 2, 3, 3), 3))",
       "matrix(1, 6, 1)", "1:6", "1:5", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Dense<double> X = dense_of(r_eval(std::string("as.matrix(") + c.X + ")"));
    const Dense<double> F = dense_of(r_eval(std::string("as.matrix(") + c.F + ")"));
    const Scsc<double> W1 = sparse_of(X);
    Scsc<double> W2 = sparse_of(F);
    W2.nrow = X.nrow;
    std::vector<int> fixed;
    for (int j = 0; j < F.ncol; j++) fixed.push_back(j);
    SEXP a = r_eval(std::string("as.integer(") + c.alloc + ")");
    std::vector<int> alloc(INTEGER(a), INTEGER(a) + Rf_length(a));
    for (int& x : alloc) x -= 1;
    SEXP fr = r_eval(std::string("as.integer(") + c.free + ")");
    std::vector<char> free(static_cast<size_t>(X.ncol), 0);
    for (int i = 0; i < Rf_length(fr); i++) free[INTEGER(fr)[i] - 1] = 1;

    const std::vector<double> null = structural_null(W1, W2, fixed, free, alloc);
    const int p = X.ncol;
    ASSERT_EQ(null.size() % p, 0u);
    const int d = static_cast<int>(null.size()) / p;
    EXPECT_EQ(d, c.d);
    const Dense<double> want = dense_of(r_eval(std::string("sn_projector(as.matrix(") + c.X + "), as.matrix(" + c.F +
                                               "), " + c.alloc + ", " + c.free + ")"));
    Dense<double> got(p, p);
    for (int k = 0; k < d; k++)
      for (int i = 0; i < p; i++)
        for (int j = 0; j < p; j++) got.data[i + j * p] += null[i + k * p] * null[j + k * p];
    EXPECT_LT(max_diff(got, want), 1e-9);
  }
}

// K empty (no flags): every column is free.
TEST(StructuralNull, NoFlagsMeansEveryColumnIsFree) {
  r_eval(kReference);
  const Dense<double> X = dense_of(r_eval("sn_ind(c(1, 2, 3, 2, 3, 1), 3)"));
  const Dense<double> F = dense_of(r_eval("matrix(1, 6, 1)"));
  const std::vector<double> null =
      structural_null(sparse_of(X), sparse_of(F), {0}, {}, {0, 1, 2, 3, 4, 5});
  ASSERT_EQ(null.size(), 3u);
  for (double v : null) EXPECT_NEAR(std::fabs(v), 1.0 / std::sqrt(3.0), 1e-15);
}
