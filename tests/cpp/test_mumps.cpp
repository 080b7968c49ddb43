#include "embedded_r.h"
#include "model.h"
#include "model_fixture.h"
#include "zkerror.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace {

// The lower triangle of the dense symmetric K as row lists, zeros left out.
// Effect rows (from n on) list their entries in descending column order, as
// the solver must not depend on the order within a row.
Srvfl<double> lower_rows(const Dense<double>& K, int n) {
  const int N = K.nrow;
  Srvfl<double> M(N);
  for (int r = 0; r < N; r++)
    for (int c = 0; c <= r; c++) {
      const double v = K.data[r + static_cast<size_t>(c) * N];
      if (v == 0.0) continue;
      if (r >= n)
        M.rows[r].insert(M.rows[r].begin(), {c, v});
      else
        M.rows[r].push_back({c, v});
    }
  return M;
}

// Runs zkMumps on the mixed-model matrix of the R variables Rinv, W2 and
// Ginv, with the strict upper triangle of S holding rubbish beforehand, and
// returns S.
Dense<double> schur_from_r(const std::string& setup) {
  r_eval(setup);
  r_eval("K <- rbind(cbind(Rinv, Rinv %*% W2),"
         "           cbind(t(W2) %*% Rinv, t(W2) %*% Rinv %*% W2 + Ginv))");
  Model m;
  const Dense<double> K = dense_of(r_eval("K"));
  const int n = INTEGER(r_eval("nrow(Rinv)"))[0];
  m.M = lower_rows(K, n);
  m.S = Dense<double>(n, n);
  for (int k = 1; k < n; k++)
    for (int i = 0; i < k; i++) m.S.data[i + static_cast<size_t>(k) * n] = 999.0;
  m.zkMumps();
  return m.S;
}

std::string error_of(Model& m) {
  try {
    m.zkMumps();
  } catch (const ZkError& e) {
    return e.what();
  }
  return "";
}

struct SchurCase {
  const char* name;
  const char* setup;  // defines Rinv (n x n), W2 (n x p), Ginv (p x p)
};

// Factor dummies of integer codes f with k levels.
const char* DUMMIES = "dum <- function(f, k) outer(f, seq_len(k), '==') * 1; ";

const SchurCase CASES[] = {
    {"fixed mean and random factor, diagonal residual",
     "Rinv <- diag(c(1, 2, 0.5, 1, 4, 1)); f <- c(1, 1, 2, 2, 3, 3);"
     "W2 <- cbind(1, dum(f, 3)); Ginv <- diag(c(0, rep(1 / 0.5, 3)))"},
    {"over-parameterised fixed block (null pivots)",
     "Rinv <- diag(c(1, 2, 0.5, 1, 4, 1, 2, 3)); a <- c(1, 2, 1, 2, 1, 2, 1, 2);"
     "f <- c(1, 1, 2, 2, 3, 3, 4, 4);"
     "W2 <- cbind(1, dum(a, 2), dum(f, 4)); Ginv <- diag(c(0, 0, 0, rep(1 / 2, 4)))"},
    {"aliased fixed factors only (singular, no random part)",
     "Rinv <- diag(c(1, 2, 3, 1, 2, 3)); a <- c(1, 1, 2, 2, 3, 3); b <- c(1, 2, 1, 2, 1, 2);"
     "W2 <- cbind(1, dum(a, 3), dum(b, 2)); Ginv <- matrix(0, 6, 6)"},
    {"correlated residual (AR1 inverse)",
     "n <- 7; rho <- 0.6; Rinv <- solve(0.8 * rho^abs(outer(1:n, 1:n, '-')));"
     "f <- c(1, 2, 3, 1, 2, 3, 1);"
     "W2 <- cbind(1, dum(f, 3)); Ginv <- diag(c(0, rep(1 / 1.5, 3)))"},
    {"empty effect column (empty row)",
     "Rinv <- diag(c(1, 2, 3, 4)); W2 <- cbind(1, c(1, 0, 1, 0), 0);"
     "Ginv <- diag(c(0, 0.5, 0))"},
    {"single observation, one random effect",
     "Rinv <- matrix(2); W2 <- matrix(1); Ginv <- matrix(1 / 3)"},
    {"single observation absorbed by the mean",
     "Rinv <- matrix(2); W2 <- matrix(1, 1, 2); Ginv <- diag(c(0, 1))"},
    {"no effects: S is the residual inverse",
     "Rinv <- solve(0.5 * 0.3^abs(outer(1:5, 1:5, '-'))); W2 <- matrix(0, 5, 0);"
     "Ginv <- matrix(0, 0, 0)"},
    {"single observation without effects",
     "Rinv <- matrix(2.5); W2 <- matrix(0, 1, 0); Ginv <- matrix(0, 0, 0)"},
    {"wider than a solver block: two crossed random factors",
     "set.seed(11); n <- 150; Rinv <- diag(runif(n, 0.5, 2));"
     "f <- rep(1:15, each = 10); g <- rep(1:10, times = 15); x <- rnorm(n);"
     "W2 <- cbind(1, x, dum(f, 15), dum(g, 10));"
     "Ginv <- diag(c(0, 0, rep(1 / 0.7, 15), rep(1 / 1.3, 10)))"},
    {"field of 600 plots: S and the solver's workspace past 2 MB, in large-array storage",
     "ar1i <- function(k, rho) solve(rho^abs(outer(1:k, 1:k, '-')));"
     "Rinv <- kronecker(ar1i(20, 0.6), ar1i(30, 0.4));"
     "row <- rep(1:20, each = 30); col <- rep(1:30, times = 20);"
     "W2 <- cbind(1, dum(row, 20), dum(col, 30)); Ginv <- diag(c(0, rep(2, 20), rep(2, 30)))"},
};

}  // namespace

// S against the dense formula R^-1 - R^-1 W2 (W2' R^-1 W2 + G^-1)^- W2' R^-1
// computed in R with a Moore-Penrose inverse; S must come back fully
// symmetric whatever was in its upper triangle before.
TEST(ZkMumps, SchurComplementMatchesDenseFormula) {
  for (const SchurCase& c : CASES) {
    SCOPED_TRACE(c.name);
    const Dense<double> S = schur_from_r(std::string(DUMMIES) + c.setup);
    const Dense<double> ref = dense_of(r_eval(
        "if (ncol(W2) == 0) Rinv else"
        "  Rinv - Rinv %*% W2 %*% MASS::ginv(t(W2) %*% Rinv %*% W2 + Ginv) %*% t(W2) %*% Rinv"));
    ASSERT_EQ(S.nrow, ref.nrow);
    ASSERT_EQ(S.ncol, ref.ncol);
    EXPECT_LT(max_diff(S, ref), 1e-10);
    for (int k = 0; k < S.nrow; k++)
      for (int i = 0; i < k; i++)
        EXPECT_EQ(S.data[i + static_cast<size_t>(k) * S.nrow],
                  S.data[k + static_cast<size_t>(i) * S.nrow]);
  }
  r_release_all();
}

// An observation no effect reaches keeps its residual-inverse row and column
// exactly; the rest absorbs the effects.
TEST(ZkMumps, UnreachedObservationKeepsResidualInverse) {
  const Dense<double> S = schur_from_r(
      "Rinv <- diag(c(1, 2, 5, 1)); W2 <- cbind(c(1, 1, 0, 1), c(0, 1, 0, 1));"
      "Ginv <- diag(c(0, 1))");
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(S.data[2 + i * 4], i == 2 ? 5.0 : 0.0);
    EXPECT_EQ(S.data[i + 2 * 4], i == 2 ? 5.0 : 0.0);
  }
  r_release_all();
}

// A Schur block larger than the matrix makes the analysis fail; the call
// must end rather than carry zeros into the search.
TEST(ZkMumps, FailedAnalysisEndsTheCall) {
  Model m;
  m.M = Srvfl<double>(2);
  m.M.rows[0].push_back({0, 1.0});
  m.M.rows[1].push_back({1, 1.0});
  m.S = Dense<double>(3, 3);
  EXPECT_EQ(error_of(m), "MUMPS analysis failed: INFOG(1) = -49, INFOG(2) = 3\n");
}

// A sparse symmetric matrix with an empty diagonal needs so many delayed
// pivots that the factorisation runs out of the workspace the analysis
// estimated, more than once; given more, it completes. (A chain through the
// effect variables keeps their block regular.)
TEST(ZkMumps, FactorisationShortOfWorkspaceIsRepeatedWithMore) {
  const int N = 301;
  Model m;
  m.M = Srvfl<double>(N);
  uint32_t state = 12345;
  auto next = [&state]() {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) / double(1u << 24);
  };
  std::string rows, cols, vals;
  for (int r = 0; r < N; r++)
    for (int c = 0; c < r; c++) {
      double v = next() < 0.01 ? next() - 0.5 : 0.0;
      if (r >= 2 && c == r - 1) v += 1.0;
      if (v == 0.0) continue;
      m.M.rows[r].push_back({c, v});
      rows += std::to_string(r + 1) + ",";
      cols += std::to_string(c + 1) + ",";
      char buf[40];
      snprintf(buf, sizeof buf, "%.17g,", v);
      vals += buf;
    }
  rows.pop_back();
  cols.pop_back();
  vals.pop_back();
  m.S = Dense<double>(1, 1);
  ASSERT_EQ(error_of(m), "");
  const double want = REAL(r_eval("local({ K <- matrix(0, " + std::to_string(N) + ", " + std::to_string(N) +
                                  "); K[cbind(c(" + rows + "), c(" + cols + "))] <- c(" + vals +
                                  "); K <- K + t(K); K[1, 1] - K[1, -1] %*% solve(K[-1, -1], K[-1, 1]) })"))[0];
  EXPECT_NEAR(m.S.data[0], want, 1e-8 * (1 + std::fabs(want)));
  r_release_all();
}
