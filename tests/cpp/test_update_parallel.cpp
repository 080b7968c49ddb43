// The interchange updates and the A-value where their work is shared or
// repeated across threads: concurrent updates on per-thread inverses, the
// position map and the A-value on both sides of the size below which they
// run on the calling thread.
#include "embedded_r.h"
#include "fourstep_updates.h"
#include "model.h"
#include "model_fixture.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

namespace {

// Restores the runtime's thread count when a test ends.
struct ThreadCount {
  int saved = omp_get_max_threads();
  ~ThreadCount() { omp_set_num_threads(saved); }
};

bool same_bits(const Dense<double>& a, const Dense<double>& b) {
  return a.data.size() == b.data.size() && std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(double)) == 0;
}

}  // namespace

TEST(UpdateParallel, ConcurrentUpdatesEqualSerialOnes) {
  // A design with rows of two entries, so that update40 uses all of a row.
  Fixture f("N <- 30; W <- cbind(diag(5)[rep(1:5, 6), ], rep(c(0.5, 1, 2), 10));"
            "S <- 0.5^abs(outer(1:N, 1:N, '-')) + diag(N); p <- c(16:30, 1:15)");
  std::vector<std::vector<int>> pairs;
  for (int u = 0; u < 30; u += 3)
    for (int v = 1; v < 30; v += 4)
      if (u != v && f.model.perm[u] % 5 != f.model.perm[v] % 5) pairs.push_back({u, v});
  std::vector<Dense<double>> serial(pairs.size(), f.model.Cinv);
  for (size_t k = 0; k < pairs.size(); k++)
    update40(serial[k], f.model.S, f.model.W1, f.model.W1rows, f.model.perm, pairs[k]);

  ThreadCount restore;
  omp_set_num_threads(4);
  std::vector<Dense<double>> parallel(pairs.size(), f.model.Cinv);
  const int count = static_cast<int>(pairs.size());
#pragma omp parallel for schedule(dynamic, 1)
  for (int k = 0; k < count; k++) {
    std::vector<int> pair = pairs[k];
    update40(parallel[k], f.model.S, f.model.W1, f.model.W1rows, f.model.perm, pair);
  }
  for (size_t k = 0; k < pairs.size(); k++) {
    EXPECT_TRUE(same_bits(serial[k], parallel[k])) << pairs[k][0] << "," << pairs[k][1];
    std::vector<int> swapped = f.model.perm;
    std::swap(swapped[pairs[k][0]], swapped[pairs[k][1]]);
    EXPECT_LT(max_diff(serial[k], f.inverse_for(swapped)), 1e-9);
  }
}

TEST(UpdateParallel, PositionMapOnBothSidesOfTheTeamSize) {
  ThreadCount restore;
  std::mt19937 gen(11);
  for (int rows : {7, 70001}) {
    std::vector<int> all(static_cast<size_t>(rows));
    std::iota(all.begin(), all.end(), 0);
    std::shuffle(all.begin(), all.end(), gen);
    const int dropped = all.back();
    std::vector<int> kept_rows(all.begin(), all.end() - 1);
    for (int threads : {1, 3}) {
      omp_set_num_threads(threads);
      std::vector<int> keep_map(static_cast<size_t>(rows), 12345);
      Pkeep(kept_rows, keep_map);
      EXPECT_EQ(keep_map[dropped], -1) << rows;
      int wrong = 0;
      for (size_t k = 0; k < kept_rows.size(); k++) wrong += keep_map[kept_rows[k]] != static_cast<int>(k);
      EXPECT_EQ(wrong, 0) << rows << " rows, " << threads << " threads";
    }
  }
}

TEST(UpdateParallel, AvalueOnBothSidesOfTheTeamSize) {
  ThreadCount restore;
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  // Leading blocks of 20 and 400 equations: below and above the size at which
  // the sum is shared among the threads.
  for (int neq : {20, 400}) {
    Dense<double> A(neq + 3, neq + 3);
    for (double& x : A.data) x = unif(gen);
    A.neqA = neq;
    double naive = 0.0;
    for (int i = 0; i < neq; i++)
      for (int j = 0; j < neq; j++)
        if (j > i) naive += A.data[j + static_cast<size_t>(i) * A.nrow];
    for (int threads : {1, 2, 3, 8}) {
      omp_set_num_threads(threads);
      EXPECT_NEAR(A.Avalue(), naive, 1e-11 * neq * neq) << neq << " equations, " << threads << " threads";
    }
  }
}
