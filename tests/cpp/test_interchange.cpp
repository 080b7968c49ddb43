// The rank-two judgement of an interchange, against the Moore-Penrose
// inverse and the criterion rebuilt densely in R for the swapped allocation;
// the guard of the four-step updates on the proposals that defeat them.
#include "console.h"
#include "chain.h"
#include "embedded_r.h"
#include "fourstep_updates.h"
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

// Y = X'S for the allocation, densely.
Dense<double> dense_y(const std::vector<int>& alloc) {
  const std::string X = "W[" + alloc_r(alloc) + ", , drop = FALSE]";
  return dense_of(r_eval("t(" + X + ") %*% S"));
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

bool four_step(Routine r, Model& m, WORKSPACE& wrk, Dense<double>& T, std::vector<int> pair) {
  switch (r) {
    case Routine::u40: return update40(T, m.S, m.W1, m.W1rows, m.perm, pair);
    case Routine::u41: return update41(T, m.S, m.W1, m.perm, pair);
    case Routine::u4: return update4(T, m.S, m.W1, m.perm, pair, wrk);
  }
  return false;
}

// A chain at the model's design with the given criterion.
SearchChain chain_at(const Model& m, const OPTIONS& o) {
  SearchChain c(m, o, std::mt19937(1), false);
  c.crit = m.criterion(o, m.Cinv);
  return c;
}

}  // namespace

// Every proposal of a table of designs and pairs (indicator rows, rows of
// two entries, u > v, identical rows), judged with Q and without it: the
// criterion it predicts, and T, Y and Q after it is applied, are those of
// the swapped allocation.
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
    EXPECT_LT(max_diff(m.Y, dense_y(m.perm)), 1e-12) << c.setup;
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
          ASSERT_TRUE(x.judge(m.Cinv, with_q ? &m.Q : nullptr, m.Y, m.S, m.W1rows, m.perm, pair[0], pair[1]))
              << what;
          EXPECT_LT(rel(before - x.decrease(o, c.neqA), want_crit), 1e-9) << what << " with Q " << with_q;
          Dense<double> T = m.Cinv, Q = m.Q, Y = m.Y;
          x.apply(T, with_q ? &Q : nullptr, Y, m.S);
          EXPECT_LT(max_diff(T, want), 1e-9) << what;
          EXPECT_LT(max_diff(Y, dense_y(swapped)), 1e-12) << what;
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
  ASSERT_TRUE(x.judge(m.Cinv, &m.Q, m.Y, m.S, m.W1rows, m.perm, 0, 3));
  EXPECT_NEAR(x.decrease(o, 3), 0.0, 1e-12);
  Dense<double> T = m.Cinv, Q = m.Q, Y = m.Y;
  x.apply(T, &Q, Y, m.S);
  EXPECT_LT(max_diff(T, m.Cinv), 1e-12);
  EXPECT_LT(max_diff(Q, m.Q), 1e-12);
  EXPECT_LT(max_diff(Y, m.Y), 1e-12);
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
    WORKSPACE wrk = workspace_for(m);
    m.ensure_q();
    std::vector<int> swapped = m.perm;
    std::swap(swapped[2], swapped[4]);
    ASSERT_EQ(dense_rank(swapped), 2);  // A A C | B B C is connected
    const double want = m.criterion(o, f.inverse_for(swapped));
    EXPECT_NEAR(want, 2.0, 1e-12);
    for (Routine r : {Routine::u40, Routine::u41, Routine::u4}) {
      Dense<double> T = m.Cinv;
      EXPECT_TRUE(four_step(r, m, wrk, T, {2, 4})) << static_cast<int>(r);
      for (int k : wrk.kept) ASSERT_EQ(k, 1);
    }
    SearchChain chain = chain_at(m, o);
    EXPECT_NEAR(chain.judge({2, 4}), want, 1e-12);
    EXPECT_NEAR(chain.judge({4, 2}), want, 1e-12);
  }
  {
    Fixture f(kSixInBlocksOfTwo, 3);
    Model& m = f.model;
    WORKSPACE wrk = workspace_for(m);
    m.ensure_q();
    ASSERT_EQ(dense_rank(m.perm), 2);
    std::vector<int> swapped = m.perm;
    std::swap(swapped[1], swapped[5]);
    ASSERT_EQ(dense_rank(swapped), 1);  // A A | B C | C B is disconnected
    for (Routine r : {Routine::u40, Routine::u41, Routine::u4}) {
      Dense<double> T = m.Cinv;
      EXPECT_TRUE(four_step(r, m, wrk, T, {1, 5})) << static_cast<int>(r);
    }
    Interchange x;
    EXPECT_FALSE(x.judge(m.Cinv, &m.Q, m.Y, m.S, m.W1rows, m.perm, 1, 5));
    EXPECT_FALSE(x.judge(m.Cinv, nullptr, m.Y, m.S, m.W1rows, m.perm, 5, 1));
    SearchChain chain = chain_at(m, o);
    EXPECT_TRUE(std::isnan(chain.judge({1, 5})));
    // A regular proposal of the same design is not flagged.
    for (Routine r : {Routine::u40, Routine::u41, Routine::u4}) {
      Dense<double> T = m.Cinv;
      EXPECT_FALSE(four_step(r, m, wrk, T, {0, 3})) << static_cast<int>(r);
      std::vector<int> regular = m.perm;
      std::swap(regular[0], regular[3]);
      EXPECT_LT(max_diff(T, f.inverse_for(regular)), 1e-9);
    }
  }
}

// A chain of accepted moves keeps T, Y and Q those of the current
// allocation, whether Q is kept all along or dropped halfway, and its
// criterion the dense one.
TEST(Interchange, ChainOfAcceptedMovesKeepsTYAndQ) {
  for (const char* setup : {kIndicatorSingular, kTwoEntries})
    for (bool drop_q : {false, true}) {
      Fixture f(setup, 3);
      Model& m = f.model;
      m.ensure_q();
      OPTIONS o = criterion_options("avalue");
      SearchChain chain = chain_at(m, o);
      const std::vector<UnitPair> moves = {{0, 1}, {5, 2}, {8, 3}, {4, 7}, {7, 6}, {1, 8}, {2, 0}, {3, 5}};
      for (size_t k = 0; k < moves.size(); k++) {
        if (drop_q && k == 4) chain.Q = Dense<double>();
        const double val = chain.judge(moves[k]);
        ASSERT_TRUE(std::isfinite(val));
        chain.apply(val);
      }
      const std::string what = std::string(setup) + (drop_q ? " Q dropped" : "");
      EXPECT_LT(max_diff(chain.T, f.inverse_for(chain.alloc)), 1e-9) << what;
      EXPECT_LT(max_diff(chain.Y, dense_y(chain.alloc)), 1e-12) << what;
      if (!drop_q) {
        EXPECT_LT(max_diff(chain.Q, dense_q(chain.alloc)), 1e-9) << what;
      }
      EXPECT_LT(rel(chain.crit, m.criterion(o, f.inverse_for(chain.alloc))), 1e-9) << what;
      // Publishing hands the chain's design to the model.
      chain.publish(m);
      EXPECT_LT(max_diff(m.Cinv, f.inverse_for(m.perm)), 1e-9) << what;
      EXPECT_LT(max_diff(m.Y, dense_y(m.perm)), 1e-12) << what;
    }
}
