// A search chain's judgement and move for interchanges that touch the null
// direction of a singular C, against the Moore-Penrose inverse rebuilt
// densely in R for the swapped allocation.
#include "chain.h"
#include "embedded_r.h"
#include "model.h"
#include "model_fixture.h"
#include "test_support.h"
#include "zkerror.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

// 4 x 4 field without a mean, AR1 x AR1 residual and a fixed edge
// covariate; treatments 1 to 3 on the 12 edge plots, 4 on the inner plots
// 5, 6, 9, 10 (0-based), so that (1, 1, 1, 0) is C's null direction.
const char* kEdge =
    "N <- 16; Row <- rep(1:4, each = 4); Col <- rep(1:4, 4);"
    "e <- as.numeric(Row %in% c(1, 4) | Col %in% c(1, 4));"
    "trt <- integer(N); trt[e == 1] <- rep(1:3, 4); trt[e == 0] <- 4L; W <- diag(4)[trt, ];"
    "Vi <- solve(kronecker(0.5^abs(outer(1:4, 1:4, '-')), 0.3^abs(outer(1:4, 1:4, '-'))));"
    "S <- Vi - Vi %*% e %*% t(e) %*% Vi / c(t(e) %*% Vi %*% e); p <- 1:N";

std::string alloc_r(const std::vector<int>& alloc) {
  std::string v = "c(";
  for (size_t i = 0; i < alloc.size(); i++) v += (i ? "," : "") + std::to_string(alloc[i] + 1);
  return v + ")";
}

// Unit null direction of X'SX under alloc (the eigenvector of its smallest
// eigenvalue), with the sign of its largest entry positive.
std::vector<double> null_direction(const std::vector<int>& alloc) {
  const std::string X = "W[" + alloc_r(alloc) + ", , drop = FALSE]";
  SEXP z = r_eval("local({ v <- eigen(t(" + X + ") %*% S %*% " + X + ", symmetric = TRUE)$vectors; "
                  "v <- v[, ncol(v)]; v * sign(v[which.max(abs(v))]) })");
  return std::vector<double>(REAL(z), REAL(z) + Rf_length(z));
}

OPTIONS chain_options(const char* criterion) {
  OPTIONS o;
  o.criterion = criterion;
  o.MPmethod = "evd";
  o.tol = -1;
  return o;
}

}  // namespace

// Interchanges of an edge plot with an inner one make C regular; those
// between edge plots leave the null direction where it is. Judged by the
// rank-three form (C's scale 1) and by rebuilding the candidate (a scale
// that puts every such interchange within the rank cut's margin), the
// criterion is that of the swapped allocation; after the move the chain's
// inverse, null direction, X'S and criterion are those of the new design,
// and its next judgement is exact again.
TEST(NullMove, InterchangesThatMoveTheNullDirectionAreJudgedAndMadeExactly) {
  Fixture f(kEdge);
  Model& base = f.model;
  base.C_null = null_direction(base.perm);
  ASSERT_EQ(base.Cinv.rank, 3);
  const std::vector<UnitPair> pairs = {{0, 5}, {6, 1}, {10, 14}, {0, 1}, {4, 8}};
  for (double scale : {1.0, 3e6})
    for (const char* crit : {"avalue", "pev"}) {
      OPTIONS o = chain_options(crit);
      for (const UnitPair& pair : pairs) {
        Model m = base;
        m.C_top = scale;
        m.crit_best = m.criterion(o, m.Cinv);
        m.ensure_q();
        SearchChain chain(m, o, std::mt19937(1), false);
        std::vector<int> swapped = m.perm;
        std::swap(swapped[pair[0]], swapped[pair[1]]);
        const Dense<double> want = f.inverse_for(swapped);
        const double want_crit = m.criterion(o, want);
        const std::string what = std::string(crit) + " scale " + std::to_string(scale) + " pair " +
                                 std::to_string(pair[0]) + "," + std::to_string(pair[1]);
        const double val = chain.judge(pair);
        EXPECT_NEAR(val, want_crit, 1e-9 * want_crit) << what;
        chain.apply(val);
        EXPECT_EQ(chain.alloc, swapped) << what;
        EXPECT_LT(max_diff(chain.T, want), 1e-9) << what;
        EXPECT_NEAR(chain.crit, want_crit, 1e-9 * want_crit) << what;
        const bool regular = want.rank == 4;
        EXPECT_EQ(chain.z.empty(), regular) << what;
        if (!regular) {
          // The same direction up to sign.
          const std::vector<double> z = null_direction(swapped);
          double dot = 0.0;
          for (size_t i = 0; i < z.size(); i++) dot += z[i] * chain.z[i];
          EXPECT_NEAR(std::fabs(dot), 1.0, 1e-9) << what;
        }
        const std::string X = "W[" + alloc_r(swapped) + ", , drop = FALSE]";
        EXPECT_LT(max_diff(chain.Y, dense_of(r_eval("t(" + X + ") %*% S"))), 1e-12) << what;
        // The next proposal, from the design the move led to.
        const UnitPair next = {2, 9};
        std::vector<int> twice = swapped;
        std::swap(twice[next[0]], twice[next[1]]);
        const double next_want = m.criterion(o, f.inverse_for(twice));
        EXPECT_NEAR(chain.judge(next), next_want, 1e-9 * next_want) << what;
      }
    }
}

// Where the null direction is the mean, which no interchange touches, the
// chain that knows it judges every proposal exactly as one that does not.
TEST(NullMove, TheMeanLeavesTheRankTwoJudgementAsItIs) {
  Fixture f(kIndicatorSingular);
  Model& m = f.model;
  OPTIONS o = chain_options("avalue");
  m.crit_best = m.criterion(o, m.Cinv);
  m.ensure_q();
  Model with_mean = m;
  with_mean.C_null.assign(4, 0.5);
  SearchChain plain(m, o, std::mt19937(1), false), knowing(with_mean, o, std::mt19937(1), false);
  for (const UnitPair& pair : std::vector<UnitPair>{{0, 5}, {6, 1}, {7, 2}, {4, 3}, {11, 0}}) {
    const double a = plain.judge(pair), b = knowing.judge(pair);
    EXPECT_EQ(a, b) << pair[0] << "," << pair[1];
    if (a < plain.crit) {
      plain.apply(a);
      knowing.apply(b);
      EXPECT_EQ(max_diff(plain.T, knowing.T), 0.0);
      EXPECT_EQ(knowing.z, with_mean.C_null);
    }
  }
}

// A move whose rebuild finds the design disconnected after all is not made,
// and no search counts it as made or publishes its value. The judgement's
// margin measures the rank cut against the largest eigenvalue of the
// chain's C, the rebuild against C''s own: with the former far below C's
// size and a cut of 0.6 of the largest eigenvalue, the interchange of plots
// 0 and 5, which makes C regular (its eigenvalues relative to the largest
// about 1, 0.93, 0.49 and 0.039, in R), is judged regular and refused by
// the rebuild, whose cut would drop two directions of information. It is
// the only legal interchange.
TEST(NullMove, AMoveTheRebuildRefusesIsNeitherMadeNorPublished) {
  Fixture f(kEdge);
  Model& base = f.model;
  base.C_null = null_direction(base.perm);
  base.C_top = 1e-200;
  std::fill(base.legal_swaps.packed.begin(), base.legal_swaps.packed.end(), 0);
  base.legal_swaps.packed[Dsym<int>::index(5, 0)] = 1;
  OPTIONS o = chain_options("avalue");
  o.tol = 0.6;
  o.maxit = 3;
  o.tabuTime = 3;
  o.tabuTimeTol = 0.2;
  o.P = 1.0;
  o.localSearch = 4;
  base.crit_best = base.crit_initial = base.criterion(o, base.Cinv);
  base.ensure_q();
  {
    SearchChain chain(base, o, std::mt19937(1), false);
    const UnitPair pair = chain.propose(0, 5);
    ASSERT_GE(pair[0], 0);
    const double val = chain.judge(pair);
    ASSERT_TRUE(admissible(val));
    ASSERT_LT(val, base.crit_best);  // a descent would take it
    ASSERT_TRUE(chain.move_rebuilds());
    EXPECT_FALSE(chain.apply(val));
    EXPECT_EQ(chain.alloc, base.perm);
    EXPECT_EQ(chain.crit, base.crit_best);
    EXPECT_EQ(max_diff(chain.T, base.Cinv), 0.0);
    SearchChain descent(base, o, std::mt19937(2), false);
    for (int k = 0; k < 4; k++) EXPECT_FALSE(descent.descend());
    EXPECT_EQ(descent.alloc, base.perm);
    EXPECT_EQ(descent.crit, base.crit_best);
  }
  struct Form {
    void (Model::*method)(OPTIONS&);
    const char* name;
    int threads;
    bool tabu, loop_lines;
  };
  const Form forms[] = {
      {&Model::rs, "rs", 1, false, false},  {&Model::shc, "shc", 1, false, false},
      {&Model::rsmt, "rsmt", 3, false, false}, {&Model::ts, "ts", 1, true, true},
      {&Model::tsrw, "tsrw", 1, true, true}, {&Model::tsmt, "tsmt", 1, true, false},
      {&Model::tsmt, "tsmt", 3, true, false},
  };
  const int saved = omp_get_max_threads();
  for (const Form& form : forms) {
    omp_set_num_threads(form.threads);
    Model m = base;
    const std::string out = printed([&] { (m.*form.method)(o); });
    const std::string what = std::string(form.name) + " on " + std::to_string(form.threads);
    EXPECT_EQ(m.perm, base.perm) << what;
    EXPECT_EQ(m.crit_best, base.crit_best) << what;
    EXPECT_EQ(max_diff(m.Cinv, base.Cinv), 0.0) << what;
    if (form.tabu) {
      std::string want;
      for (int it = 0; it < o.maxit; it++) {
        want += "All moves are tabu in loop " + std::to_string(it) + ".\n";
        if (form.loop_lines)
          want += "Criterion after tabu loop " + std::to_string(it + 1) + " is " + zk_format("%f", m.crit_best) + "\n";
      }
      want += "Hash table size 0\n";
      EXPECT_EQ(out, want) << what;
    }
  }
  omp_set_num_threads(saved);
}
