// Interchange updates and criteria, checked against the Moore-Penrose
// inverse of the information matrix rebuilt densely in R for the swapped
// allocation.
#include "embedded_r.h"
#include "fourstep_updates.h"
#include "model.h"
#include "model_fixture.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <string>

namespace {

// Nine units cycling through three indicator rows, plus a fourth column of values 0.5 to 4.5, so
// every row of W holds two nonzero entries and p places the units out of order; only update40 is
// listed as exact on it.
const char* kTwoEntries =
    "N <- 9; W <- cbind(diag(3)[rep(1:3, 3), ], seq(0.5, 4.5, by = 0.5));"
    "S <- 0.4^abs(outer(1:N, 1:N, '-')) + diag(N); p <- c(2, 5, 1, 9, 3, 7, 4, 8, 6)";
// Eight units on three indicator rows, with the fifth row of W zeroed so that one unit carries no
// treatment; p keeps the units in order.
const char* kEmptyRow =
    "N <- 8; W <- diag(3)[c(1,2,3,1,2,3,1,2), ]; W[5, ] <- 0;"
    "S <- 0.3^abs(outer(1:N, 1:N, '-')) + diag(N); p <- 1:N";

// The integer value of a Routine (0, 1 or 2) is what the failure messages print to name it.
enum class Routine { u40, u41, u4 };

// Only update40 is given the row-list form W1rows, and only update4 is given the workspace; pair
// is taken by copy.
void apply(Routine r, Model& m, WORKSPACE& wrk, Dense<double>& T, std::vector<int> pair) {
  switch (r) {
    case Routine::u40: update40(T, m.S, m.W1, m.W1rows, m.perm, pair); break;
    case Routine::u41: update41(T, m.S, m.W1, m.perm, pair); break;
    case Routine::u4: update4(T, m.S, m.W1, m.perm, pair, wrk); break;
  }
}

}  // namespace

// Each routine applies one interchange to a copy of Cinv and leaves perm alone, so every pair
// starts from the same allocation; the result is compared with the dense inverse rebuilt for the
// swapped allocation.
TEST(Updates, MatchDenseInverseOfTheSwappedAllocation) {
  struct Case {
    const char* setup;
    std::vector<Routine> exact;  // routines exact on this design
  };
  const Case cases[] = {
      {kIndicatorSingular, {Routine::u40, Routine::u41, Routine::u4}},
      {kIndicatorPD, {Routine::u40, Routine::u41, Routine::u4}},
      {kTwoEntries, {Routine::u40}},
      {kEmptyRow, {Routine::u40, Routine::u41, Routine::u4}},
  };
  const std::vector<std::vector<int>> pairs = {{0, 5}, {6, 1}, {7, 2}, {4, 3}};  // u < v and u > v
  for (const auto& c : cases) {
    Fixture f(c.setup);
    WORKSPACE wrk = workspace_for(f.model);
    for (Routine r : c.exact) {
      for (const auto& pair : pairs) {
        // Two units holding equal perm entries would leave the allocation unchanged, so such pairs
        // are skipped.
        if (f.model.perm[pair[0]] == f.model.perm[pair[1]]) continue;
        Dense<double> T = f.model.Cinv;
        apply(r, f.model, wrk, T, pair);
        std::vector<int> swapped = f.model.perm;
        std::swap(swapped[pair[0]], swapped[pair[1]]);
        // The largest elementwise difference must stay below an absolute 1e-9; the message names
        // the design, the routine and the pair.
        EXPECT_LT(max_diff(T, f.inverse_for(swapped)), 1e-9)
            << c.setup << " routine " << static_cast<int>(r) << " pair " << pair[0] << "," << pair[1];
        EXPECT_EQ(T.nrow, f.model.Cinv.nrow);
        EXPECT_EQ(T.neqA, f.model.Cinv.neqA);
      }
      for (int k : wrk.kept) ASSERT_EQ(k, 1);  // invariant between update4 calls
    }
  }
}

// Swapping two units whose W1 rows share the same first column index leaves the design as it was,
// so every routine must give back Cinv within 1e-10.
TEST(Updates, IdenticalRowsLeaveTheInverseUnchanged) {
  Fixture f(kIndicatorPD);  // units 0 and 3 hold W1 rows 10 and 7, both treatment 1
  WORKSPACE wrk = workspace_for(f.model);
  ASSERT_EQ(f.model.W1rows.colind[f.model.W1rows.rowptr[f.model.perm[0]]],
            f.model.W1rows.colind[f.model.W1rows.rowptr[f.model.perm[3]]]);
  for (Routine r : {Routine::u40, Routine::u41, Routine::u4}) {
    Dense<double> T = f.model.Cinv;
    apply(r, f.model, wrk, T, {0, 3});
    EXPECT_LT(max_diff(T, f.model.Cinv), 1e-10);
  }
}

TEST(Updates, SingleEntryFormAndRepeatedUpdate4) {
  EXPECT_TRUE(single_entry_design(Fixture(kIndicatorPD).model));
  EXPECT_TRUE(single_entry_design(Fixture(kEmptyRow).model));
  EXPECT_FALSE(single_entry_design(Fixture(kTwoEntries).model));
  EXPECT_FALSE(single_entry_design(
      Fixture("N <- 4; W <- cbind(c(1, 2, 0, 0), c(0, 0, 1, 1)); S <- diag(N); p <- 1:N").model));  // unequal values in a column

  // A chain of accepted update4 calls equals update41's chain and the dense inverse.
  Fixture f(kIndicatorSingular);
  WORKSPACE wrk = workspace_for(f.model);
  // A follows update4 and B follows update41, both starting from Cinv, through the same pairs.
  Dense<double> A = f.model.Cinv, B = f.model.Cinv;
  std::vector<std::vector<int>> pairs = {{0, 1}, {5, 2}, {11, 3}, {4, 9}, {7, 8}};
  for (auto& pair : pairs) {
    if (f.model.perm[pair[0]] == f.model.perm[pair[1]]) continue;
    update4(A, f.model.S, f.model.W1, f.model.perm, pair, wrk);
    update41(B, f.model.S, f.model.W1, f.model.perm, pair);
    // perm is swapped only after both routines have read it, so each later pair is applied to the
    // allocation the earlier ones produced.
    std::swap(f.model.perm[pair[0]], f.model.perm[pair[1]]);
    EXPECT_LT(max_diff(A, B), 1e-10);
  }
  EXPECT_LT(max_diff(A, f.inverse_for(f.model.perm)), 1e-9);
}

TEST(Criteria, ValuesAndMessages) {
  Model m;
  OPTIONS o;
  Dense<double> A(3, 3);
  // Leading 2 x 2 block (2, 1; 1, 4); elements outside it and its upper triangle are noise.
  A.data = {2, 1, 99, -7, 4, 99, 99, 99, 99};
  A.neqA = 2;
  // With neqA = 2 the single pair gives 2 + 4 - 2 * 1 = 4, with the 1 read from the lower triangle
  // rather than the -7 above it.
  o.criterion = "avalue";
  EXPECT_DOUBLE_EQ(m.criterion(o, A), 4.0);
  // pev is the mean of the leading diagonal: (2 + 4) / 2 = 3.
  o.criterion = "pev";
  EXPECT_DOUBLE_EQ(m.criterion(o, A), 3.0);
  // With one row, pev is that row's diagonal, 2, while avalue has no pair to average and gives
  // NaN.
  A.neqA = 1;
  EXPECT_DOUBLE_EQ(m.criterion(o, A), 2.0);
  o.criterion = "avalue";
  EXPECT_TRUE(std::isnan(m.criterion(o, A)));
  A.neqA = 0;
  EXPECT_TRUE(std::isnan(m.criterion(o, A)));
  o.criterion = "pev";
  EXPECT_TRUE(std::isnan(m.criterion(o, A)));
  for (const char* bad : {"Avalue", "pev ", "aopt", ""}) {
    o.criterion = bad;
    try {
      m.criterion(o, A);
      ADD_FAILURE() << bad;
    } catch (const ZkError& e) {
      EXPECT_STREQ(e.what(), "Criterion must be avalue or pev\n");
    }
  }
}

// The reference averages B_ii + B_jj - 2 B_ij over the lower triangle of the leading 37 x 37
// block; each thread count must match it to within a relative 1e-9.
TEST(Criteria, AvalueIsTheMeanPairwiseDifferenceVarianceForAnyThreadCount) {
  Dense<double> A = dense_of(r_eval("set.seed(3); X <- matrix(rnorm(60 * 45), 60); crossprod(X)"));
  A.neqA = 37;
  double expected = REAL(r_eval(
      "local({B <- crossprod(X)[1:37, 1:37]; d <- outer(diag(B), diag(B), '+') - 2 * B;"
      " mean(d[lower.tri(d)])})"))[0];
  Model m;
  OPTIONS o;
  o.criterion = "avalue";
  const int saved = omp_get_max_threads();
  for (int threads : {1, 2, 3, 8}) {
    omp_set_num_threads(threads);
    EXPECT_NEAR(m.criterion(o, A), expected, 1e-9 * std::fabs(expected)) << threads;
  }
  omp_set_num_threads(saved);
}
