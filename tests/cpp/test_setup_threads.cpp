// Team size of the set-up's dense algebra, and the Moore-Penrose inverses on
// either side of the order from which it runs on the whole team.
#include "test_support.h"

#include "dense.h"
#include "embedded_r.h"
#include "model_fixture.h"
#include "parallel.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

// Restores the runtime's thread setting after a test changed it.
class SavedThreads {
public:
  SavedThreads() : saved_(omp_get_max_threads()) {}
  ~SavedThreads() { omp_set_num_threads(saved_); }

private:
  int saved_;
};

bool symmetric_bitwise(const Dense<double>& A) {
  const size_t n = static_cast<size_t>(A.nrow);
  for (size_t j = 0; j < n; j++)
    for (size_t i = 0; i < j; i++)
      if (A.data[i + j * n] != A.data[j + i * n]) return false;
  return true;
}

}  // namespace

// One thread below the order or on contended cores, the setting found on
// entry otherwise; that setting comes back when the guard goes, also on an
// exception. Whether this machine's cores are contended right now is not
// known, so the guard itself may choose either team above the order.
TEST(TeamForOrder, SizesTheTeamAndRestoresIt) {
  SavedThreads saved;
  struct Case {
    int order, threaded_from, before;
    bool contended;
    int inside;
  } cases[] = {{10, 100, 3, false, 1},  {99, 100, 3, false, 1}, {100, 100, 3, false, 3}, {5000, 100, 3, false, 3},
               {5000, 100, 3, true, 1}, {0, 1, 2, false, 1},    {10, 100, 1, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.order) + " from " + std::to_string(c.threaded_from));
    EXPECT_EQ(TeamForOrder::team_for_order(c.order, c.threaded_from, c.before, c.contended), c.inside);
    omp_set_num_threads(c.before);
    {
      TeamForOrder team(c.order, c.threaded_from);
      const int inside = omp_get_max_threads();
      if (TeamForOrder::team_for_order(c.order, c.threaded_from, c.before, false) == 1)
        EXPECT_EQ(inside, 1);
      else
        EXPECT_TRUE(inside == 1 || inside == c.before);
    }
    EXPECT_EQ(omp_get_max_threads(), c.before);
    try {
      TeamForOrder team(c.order, c.threaded_from);
      throw std::runtime_error("fails inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(omp_get_max_threads(), c.before);
  }
}

// A call offers the runtime one thread, so that a BLAS call made without a
// wider scope runs on the calling thread, while its teams may still grow to
// the setting found on entry; a single-thread search lowers that ceiling to
// one for everything inside, and a team for large work takes the ceiling
// (or one thread on contended cores). Every scope gives back both settings,
// also on an exception.
TEST(ThreadScope, CallOffersOneThreadAndKeepsItsCeiling) {
  SavedThreads saved;
  omp_set_num_threads(3);
  EXPECT_EQ(ThreadScope::ceiling(), 3);
  try {
    CallThreads call;
    EXPECT_EQ(omp_get_max_threads(), 1);
    EXPECT_EQ(ThreadScope::ceiling(), 3);
    {
      TeamForOrder small(10, 100);
      EXPECT_EQ(omp_get_max_threads(), 1);
      EXPECT_EQ(ThreadScope::ceiling(), 1);
    }
    {
      TeamForOrder large(5000, 100);
      const int team = omp_get_max_threads();
      EXPECT_TRUE(team == 1 || team == 3) << team;
      EXPECT_EQ(ThreadScope::ceiling(), team);
    }
    {
      OneThread serial;
      EXPECT_EQ(ThreadScope::ceiling(), 1);
      TeamForOrder large(5000, 100);
      EXPECT_EQ(omp_get_max_threads(), 1);
    }
    EXPECT_EQ(omp_get_max_threads(), 1);
    EXPECT_EQ(ThreadScope::ceiling(), 3);
    // Inside a running region the BLAS uses one thread whatever it is
    // offered: no team is asked for.
    int inside = 0;
#pragma omp parallel num_threads(2)
    {
#pragma omp master
      {
        TeamForOrder large(5000, 100);
        inside = omp_get_max_threads();
      }
    }
    EXPECT_EQ(inside, 1);
    throw std::runtime_error("fails inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(omp_get_max_threads(), 3);
  EXPECT_EQ(ThreadScope::ceiling(), 3);
}

// Indefinite symmetric matrices with one null direction, small and large
// (the large one above the order from which the team is used): the inverse
// equals the one from R's eigen-decomposition (absolute eigenvalues) and,
// by svd, R's true generalised inverse; the evd inverse is symmetric bit for
// bit; the thread setting is the caller's again afterwards, also after a
// decomposition that fails.
TEST(SetupThreads, MoorePenroseInversesAtBothTeamSizes) {
  SavedThreads saved;
  omp_set_num_threads(2);
  r_eval(R"(
    st_matrix <- function(n) {
      set.seed(n)
      Q <- qr.Q(qr(matrix(rnorm(n * n), n)))
      d <- c(0, -seq(0.5, 3, length.out = 5), seq(0.5, 40, length.out = n - 6))
      A <- Q %*% (d * t(Q))
      (A + t(A)) / 2
    }
    st_evd <- function(A) { e <- eigen(A, symmetric = TRUE); k <- abs(e$values) > 1e-8
      e$vectors[, k] %*% (1 / abs(e$values[k]) * t(e$vectors[, k])) }
    st_svd <- function(A) { s <- svd(A); k <- s$d > 1e-8; s$v[, k] %*% (1 / s$d[k] * t(s$u[, k])) }
  )");
  for (const int n : {40, 700}) {
    for (const bool svd : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (svd ? " svd" : " evd"));
      const std::string A = "st_matrix(" + std::to_string(n) + ")";
      Dense<double> M = dense_of(r_eval(A));
      EXPECT_EQ(svd ? M.svd(1e-8) : M.evd(1e-8), 0);
      EXPECT_EQ(M.rank, n - 1);
      const Dense<double> want = dense_of(r_eval((svd ? "st_svd(" : "st_evd(") + A + ")"));
      EXPECT_LT(max_diff(M, want), 1e-9);
      if (!svd) {
        EXPECT_TRUE(symmetric_bitwise(M));
      }
      EXPECT_EQ(omp_get_max_threads(), 2);
      r_release_all();
    }
  }
  for (const int n : {40, 700}) {
    Dense<double> N(n, n);
    N.data[1] = N.data[static_cast<size_t>(n)] = std::numeric_limits<double>::quiet_NaN();
    Dense<double> N2 = N;
    EXPECT_NE(error_of([&] { N.evd(-1); }), "");
    EXPECT_NE(error_of([&] { N2.svd(-1); }), "");
    EXPECT_EQ(omp_get_max_threads(), 2);
  }
}
