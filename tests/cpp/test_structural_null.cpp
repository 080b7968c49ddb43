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

// K's null space from the structures: zero rows are null coordinates, a
// singular block (4I - J, scaled by a variance) has its null vector, a
// badly scaled regular block (an idh level at 1e-150) has none. The
// structural null directions are those of span(F)'s directions that K
// annihilates, and the rest of them are K's alone.
TEST(StructuralNull, SingularKnownInverse) {
  r_eval(kReference);
  // Four random treatments in three fixed blocks with a mean; a fifth
  // column (a fixed searched term) that the blocks alias.
  const Dense<double> X = dense_of(r_eval("cbind(sn_ind(c(1, 2, 3, 4, 2, 3, 4, 1, 3, 4, 1, 2), 4), rep(c(1, 0, 0), each = 4))"));
  const Dense<double> F = dense_of(r_eval("cbind(1, sn_ind(rep(1:3, each = 4), 3))"));
  const Scsc<double> W1 = sparse_of(X);
  Scsc<double> W2 = sparse_of(F);
  W2.nrow = X.nrow;
  const std::vector<int> fixed = {0, 1, 2, 3};
  std::vector<int> alloc(12);
  for (int i = 0; i < 12; i++) alloc[i] = i;
  const StructuralTest test(W1, W2, fixed);
  EXPECT_EQ(test.rank_f(), 3);
  const std::vector<double> N = test.in_span_f(alloc);
  ASSERT_EQ(N.size(), 2u * 5);  // all treatments together; the block column

  struct Case {
    const char* what;
    const char* K;
    int d0, d1;
  };
  const Case cases[] = {
      {"4I - J scaled by 1e8", "rbind(cbind(1e-8 * (4 * diag(4) - 1), 0), 0)", 2, 0},
      {"4I - J scaled by 1e-150", "rbind(cbind(1e150 * (4 * diag(4) - 1), 0), 0)", 2, 0},
      {"an idh level at 1e-150", "rbind(cbind(diag(c(1e150, 1, 1, 1)), 0), 0)", 1, 1},
      {"a zero row beside a regular block", "rbind(cbind(0, 0, 0, 0, 0), cbind(0, diag(3) + 0.5, 0), 0)", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Dense<double> K = dense_of(r_eval(c.K));
    const KNull k = k_null_space(K);
    std::vector<double> N0, N1;
    split_by_k(N, 5, k, N0, N1);
    EXPECT_EQ(static_cast<int>(N0.size() / 5), c.d0);
    EXPECT_EQ(static_cast<int>(N1.size() / 5), c.d1);
    // K N0 = 0 and X N0 in span(F); N0 and N1 orthonormal and together span N.
    for (int k0 = 0; k0 < c.d0; k0++)
      for (int i = 0; i < 5; i++) {
        double s = 0.0;
        for (int j = 0; j < 5; j++) s += K.data[i + j * 5] * N0[j + k0 * 5];
        EXPECT_LT(std::fabs(s), 1e-12 * std::fabs(K.data[i + i * 5]) + 1e-300);
      }
    Dense<double> got(5, 5), want(5, 5);
    for (int a = 0; a < 5; a++)
      for (int b = 0; b < 5; b++) {
        for (int k0 = 0; k0 < c.d0; k0++) got.data[a + b * 5] += N0[a + k0 * 5] * N0[b + k0 * 5];
        for (int k1 = 0; k1 < c.d1; k1++) got.data[a + b * 5] += N1[a + k1 * 5] * N1[b + k1 * 5];
        for (int k = 0; k < 2; k++) want.data[a + b * 5] += N[a + k * 5] * N[b + k * 5];
      }
    EXPECT_LT(max_diff(got, want), 1e-12);
  }
}

// Fixed covariates with offsets, no mean: the QR of F keeps both columns
// (a factorisation of their cross-products, whose condition is squared,
// lost the second at 1e8), so a searched covariate in their span is found,
// and one off it by 1e-4 is not.
TEST(StructuralNull, FixedCovariatesWithOffsetsKeepTheirRank) {
  r_eval(kReference);
  r_eval("sn_u <- c(0.3, -1.2, 0.8, 0.1, -0.6, 1.7, -0.2, 0.9, -1.4); sn_z <- c(2, 5, 1, 4, 3, 6, 2, 5, 3)");
  for (const char* offset : {"0", "1e4", "1e8"}) {
    SCOPED_TRACE(offset);
    const std::string F = std::string("cbind(") + offset + " + sn_u, " + offset + " + sn_z)";
    for (const char* X : {"cbind(sn_u - sn_z)", "cbind(sn_u - sn_z + 1e-4 * (1:9))"}) {
      const std::string cs = std::string("as.matrix(") + X + ")";
      const Dense<double> Xd = dense_of(r_eval(cs));
      const Dense<double> Fd = dense_of(r_eval(F));
      Scsc<double> W2 = sparse_of(Fd);
      W2.nrow = Xd.nrow;
      std::vector<int> alloc(9);
      for (int i = 0; i < 9; i++) alloc[i] = i;
      const StructuralTest test(sparse_of(Xd), W2, {0, 1});
      EXPECT_EQ(test.rank_f(), 2);
      const std::vector<double> N = test.in_span_f(alloc);
      const bool aliased = std::string(X).find("1e-4") == std::string::npos;
      EXPECT_EQ(N.size(), aliased ? 1u : 0u);
    }
  }
}
