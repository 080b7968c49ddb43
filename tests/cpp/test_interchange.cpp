// The rank-two judgement of an interchange, against the Moore-Penrose
// inverse and the criterion rebuilt densely in R for the swapped allocation;
// the guard of the four-step updates on the proposals that defeat them.
#include "console.h"
#include "embedded_r.h"
#include "interchange.h"
#include "model.h"
#include "model_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// Rows of two entries (a treatment and a covariate), fixed mean.
const char* kTwoEntries =
    "N <- 9; W <- cbind(diag(3)[rep(1:3, 3), ], seq(0.5, 4.5, by = 0.5));"
    "V <- 0.4^abs(outer(1:N, 1:N, '-')) + diag(N); Vi <- solve(V); o <- rep(1, N);"
    "S <- Vi - Vi %*% o %*% t(o) %*% Vi / c(t(o) %*% Vi %*% o); p <- c(2, 5, 1, 9, 3, 7, 4, 8, 6)";
// Six units in two fixed blocks of three, treatments A A B | B C C.
// Interchanging units 3 and 5 (1-based) gives the connected A A C | B B C.
const char* kSixInBlocksOfThree =
    "N <- 6; W <- diag(3)[c(1,1,2,2,3,3), ]; B <- diag(2)[rep(1:2, each = 3), ];"
    "S <- diag(N) - B %*% solve(crossprod(B)) %*% t(B); p <- 1:N";
// Six units in three fixed blocks of two, A B | B C | C A: interchanging
// units 2 and 6 gives A A | B C | C B, in which A is cut off.
const char* kSixInBlocksOfTwo =
    "N <- 6; W <- diag(3)[c(1,2,2,3,3,1), ]; B <- diag(3)[rep(1:3, each = 2), ];"
    "S <- diag(N) - B %*% solve(crossprod(B)) %*% t(B); p <- 1:N";

std::string alloc_r(const std::vector<int>& alloc) {
  std::string v = "c(";
  for (size_t i = 0; i < alloc.size(); i++) v += (i ? "," : "") + std::to_string(alloc[i] + 1);
  return v + ")";
}

// Q = T X'S for the allocation, densely.
Dense<double> dense_q(const std::vector<int>& alloc) {
  const std::string X = "W[" + alloc_r(alloc) + ", , drop = FALSE]";
  return dense_of(r_eval("MASS::ginv(t(" + X + ") %*% S %*% " + X + ") %*% t(" + X + ") %*% S"));
}

// Rank of C for the allocation, densely.
int dense_rank(const std::vector<int>& alloc) {
  const std::string X = "W[" + alloc_r(alloc) + ", , drop = FALSE]";
  return INTEGER(r_eval("qr(t(" + X + ") %*% S %*% " + X + ", tol = 1e-9)$rank"))[0];
}

double rel(double a, double b) { return std::fabs(a - b) / std::max(std::fabs(b), 1e-300); }

OPTIONS criterion_options(const char* criterion) {
  OPTIONS o;
  o.criterion = criterion;
  o.MPmethod = "evd";
  o.tol = -1;
  return o;
}

enum class Routine { u40, u41, u4 };

bool four_step(Routine r, Model& m, Dense<double>& T, std::vector<int> pair) {
  switch (r) {
    case Routine::u40: return update40(T, m.S, m.W1, m.W1rows, m.perm, pair);
    case Routine::u41: return update41(T, m.S, m.W1, m.perm, pair);
    case Routine::u4: return update4(T, m.S, m.W1, m.perm, pair, m.wrk);
  }
  return false;
}

}  // namespace

// Every proposal of a table of designs and pairs (indicator rows, rows of
// two entries, u > v, identical rows), judged with Q and without it: the
// criterion it predicts, and T and Q after it is applied, are those of the
// swapped allocation.
TEST(Interchange, MatchesTheDenseInverseOfTheSwappedAllocation) {
  struct Case {
    const char* setup;
    int neqA;
  };
  const Case cases[] = {{kIndicatorSingular, 4}, {kIndicatorPD, 3}, {kTwoEntries, 3}, {kTwoEntries, 4},
                        {kSixInBlocksOfThree, 3}};
  const std::vector<std::vector<int>> pairs = {{0, 5}, {6, 1}, {7, 2}, {4, 3}, {2, 4}, {5, 0}};
  for (const auto& c : cases) {
    Fixture f(c.setup, c.neqA);
    Model& m = f.model;
    m.ensure_q();
    EXPECT_LT(max_diff(m.Q, dense_q(m.perm)), 1e-9) << c.setup;
    for (const char* crit : {"avalue", "pev"}) {
      OPTIONS o = criterion_options(crit);
      const double before = m.criterion(o, m.Cinv);
      for (const auto& pair : pairs) {
        if (pair[0] >= static_cast<int>(m.perm.size()) || pair[1] >= static_cast<int>(m.perm.size())) continue;
        std::vector<int> swapped = m.perm;
        std::swap(swapped[pair[0]], swapped[pair[1]]);
        const Dense<double> want = f.inverse_for(swapped);
        const double want_crit = m.criterion(o, want);
        const std::string what = std::string(c.setup) + " " + crit + " pair " + std::to_string(pair[0]) + "," +
                                 std::to_string(pair[1]);
        for (bool with_q : {true, false}) {
          Interchange x;
          ASSERT_TRUE(x.judge(m.Cinv, with_q ? &m.Q : nullptr, m.S, m.W1rows, m.perm, pair[0], pair[1])) << what;
          EXPECT_LT(rel(before - x.decrease(o, c.neqA), want_crit), 1e-9) << what << " with Q " << with_q;
          Dense<double> T = m.Cinv, Q = m.Q;
          x.apply(T, with_q ? &Q : nullptr, m.S, m.W1rows, m.perm);
          EXPECT_LT(max_diff(T, want), 1e-9) << what;
          if (with_q) {
            EXPECT_LT(max_diff(Q, dense_q(swapped)), 1e-9) << what;
          }
        }
      }
    }
  }
}

TEST(Interchange, IdenticalRowsChangeNothing) {
  Fixture f(kIndicatorPD, 3);  // units 0 and 3 hold W1 rows 10 and 7, both treatment 1
  Model& m = f.model;
  m.ensure_q();
  OPTIONS o = criterion_options("avalue");
  Interchange x;
  ASSERT_TRUE(x.judge(m.Cinv, &m.Q, m.S, m.W1rows, m.perm, 0, 3));
  EXPECT_NEAR(x.decrease(o, 3), 0.0, 1e-12);
  Dense<double> T = m.Cinv, Q = m.Q;
  x.apply(T, &Q, m.S, m.W1rows, m.perm);
  EXPECT_LT(max_diff(T, m.Cinv), 1e-12);
  EXPECT_LT(max_diff(Q, m.Q), 1e-12);
}

// The proposals the four-step updates cannot take: a move between two
// connected designs through a removal that drops the rank of C, and a move
// into a disconnected design. Each routine flags them; the rank-two form
// gives the dense value of the first and rejects the second.
TEST(Interchange, GuardedFourStepUpdatesAndTheExactJudgement) {
  OPTIONS o = criterion_options("avalue");
  {
    Fixture f(kSixInBlocksOfThree, 3);
    Model& m = f.model;
    m.wrk_init();
    m.ensure_q();
    std::vector<int> swapped = m.perm;
    std::swap(swapped[2], swapped[4]);
    ASSERT_EQ(dense_rank(swapped), 2);  // A A C | B B C is connected
    const double want = m.criterion(o, f.inverse_for(swapped));
    EXPECT_NEAR(want, 2.0, 1e-12);
    for (Routine r : {Routine::u40, Routine::u41, Routine::u4}) {
      Dense<double> T = m.Cinv;
      EXPECT_TRUE(four_step(r, m, T, {2, 4})) << static_cast<int>(r);
      for (int k : m.wrk.kept) ASSERT_EQ(k, 1);
    }
    Interchange x;
    EXPECT_NEAR(m.judge(x, m.Cinv, m.Q, m.C_null, m.criterion(o, m.Cinv), m.perm, {2, 4}, o), want, 1e-12);
    EXPECT_NEAR(m.judge(x, m.Cinv, m.Q, m.C_null, m.criterion(o, m.Cinv), m.perm, {4, 2}, o), want, 1e-12);
  }
  {
    Fixture f(kSixInBlocksOfTwo, 3);
    Model& m = f.model;
    m.wrk_init();
    m.ensure_q();
    ASSERT_EQ(dense_rank(m.perm), 2);
    std::vector<int> swapped = m.perm;
    std::swap(swapped[1], swapped[5]);
    ASSERT_EQ(dense_rank(swapped), 1);  // A A | B C | C B is disconnected
    for (Routine r : {Routine::u40, Routine::u41, Routine::u4}) {
      Dense<double> T = m.Cinv;
      EXPECT_TRUE(four_step(r, m, T, {1, 5})) << static_cast<int>(r);
    }
    Interchange x;
    EXPECT_FALSE(x.judge(m.Cinv, &m.Q, m.S, m.W1rows, m.perm, 1, 5));
    EXPECT_FALSE(x.judge(m.Cinv, nullptr, m.S, m.W1rows, m.perm, 5, 1));
    EXPECT_TRUE(std::isnan(m.judge(x, m.Cinv, m.Q, m.C_null, 1.0, m.perm, {1, 5}, o)));
    // A regular proposal of the same design is not flagged.
    for (Routine r : {Routine::u40, Routine::u41, Routine::u4}) {
      Dense<double> T = m.Cinv;
      EXPECT_FALSE(four_step(r, m, T, {0, 3})) << static_cast<int>(r);
      std::vector<int> regular = m.perm;
      std::swap(regular[0], regular[3]);
      EXPECT_LT(max_diff(T, f.inverse_for(regular)), 1e-9);
    }
  }
}

// A chain of accepted moves keeps T and Q those of the current allocation.
TEST(Interchange, ChainOfAcceptedMovesKeepsTAndQ) {
  for (const char* setup : {kIndicatorSingular, kTwoEntries}) {
    Fixture f(setup, 3);
    Model& m = f.model;
    m.ensure_q();
    OPTIONS o = criterion_options("avalue");
    double crit = m.criterion(o, m.Cinv);
    const std::vector<std::vector<int>> moves = {{0, 1}, {5, 2}, {8, 3}, {4, 7}, {7, 6}, {1, 8}, {2, 0}, {3, 5}};
    Interchange x;
    for (std::vector<int> pair : moves) {
      const double val = m.judge(x, m.Cinv, m.Q, m.C_null, crit, m.perm, pair, o);
      ASSERT_TRUE(std::isfinite(val));
      x.apply(m.Cinv, &m.Q, m.S, m.W1rows, m.perm);
      v_exchg(m.perm, pair);
      crit = val;
    }
    EXPECT_LT(max_diff(m.Cinv, f.inverse_for(m.perm)), 1e-9) << setup;
    EXPECT_LT(max_diff(m.Q, dense_q(m.perm)), 1e-9) << setup;
    EXPECT_LT(rel(crit, m.criterion(o, f.inverse_for(m.perm))), 1e-9) << setup;
  }
}
