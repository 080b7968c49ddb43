// Whole searches on sparse designs, where many interchanges pass through or
// into designs with a further null direction of C: every form, many runs;
// each returns a connected design whose criterion is the dense A-value of
// the returned allocation, with the dense inverse beside it.
#include "console.h"
#include "embedded_r.h"
#include "model.h"
#include "model_fixture.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <string>

namespace {

// 12 genotypes x 2 replicates in fixed blocks of `size`, and 8 genotypes x 2
// replicates on a 4 x 4 field with fixed rows and columns. `p` is a random
// connected start.
std::string blocks(int size) {
  return "N <- 24; W <- diag(12)[rep(1:12, 2), ]; B <- diag(24 / " + std::to_string(size) + ")[rep(1:(24 / " +
         std::to_string(size) + "), each = " + std::to_string(size) +
         "), ]; S <- diag(N) - B %*% MASS::ginv(crossprod(B)) %*% t(B);";
}
const std::string kField =
    "N <- 16; W <- diag(8)[rep(1:8, 2), ]; R <- diag(4)[rep(1:4, each = 4), ]; K <- diag(4)[rep(1:4, 4), ];"
    "B <- cbind(R, K); S <- diag(N) - B %*% MASS::ginv(crossprod(B)) %*% t(B);";
const std::string kConnectedStart =
    "set.seed(11); repeat { p <- sample(N); X <- W[p, ];"
    " if (qr(t(X) %*% S %*% X, tol = 1e-9)$rank == ncol(W) - 1) break };";

// Rank of C and A-value of the allocation, densely.
std::pair<int, double> dense_check(const std::vector<int>& alloc) {
  std::string v = "c(";
  for (size_t i = 0; i < alloc.size(); i++) v += (i ? "," : "") + std::to_string(alloc[i] + 1);
  v += ")";
  SEXP r = r_eval("local({X <- W[" + v +
                  ", ]; C <- t(X) %*% S %*% X; Ci <- MASS::ginv(C); d <- outer(diag(Ci), diag(Ci), '+') - 2 * Ci;"
                  " c(qr(C, tol = 1e-9)$rank, mean(d[lower.tri(d)]))})");
  return {static_cast<int>(REAL(r)[0]), REAL(r)[1]};
}

}  // namespace

TEST(Exactness, EverySearchFormReturnsAConnectedDesignAndItsTrueCriterion) {
  struct Form {
    std::string search;
    int threads, update4, maxit, random_start, time;
    int team;  // of the multi-thread forms
  };
  const Form forms[] = {
      {"random", 1, 4, 150, 0, 0, 1},     {"random", 1, 40, 150, 0, 0, 1},     {"random", 1, 0, 150, 0, 0, 1},
      {"random", 3, 0, 150, 0, 0, 3},     {"random", 3, 0, 150, 0, 0, 1},      {"randomwalk", 1, 0, 150, 0, 0, 1},
      {"tabu", 1, 0, 2, 20, 0, 1},        {"tabu+rw", 1, 0, 3, 20, 0, 1},      {"tabu", 3, 0, 2, 0, 0, 3},
      {"tabu", 3, 0, 2, 0, 0, 1},         {"tabu", 1, 0, 5, 0, 40, 1},  // timing run
  };
  const int saved = omp_get_max_threads();
  const int kRuns = 150;
  for (const std::string& design : {blocks(2), blocks(3), kField}) {
    Fixture f(design + kConnectedStart, 0);
    for (const Form& form : forms) {
      omp_set_num_threads(form.team);
      int wrong = 0;
      std::string first_wrong;
      for (int run = 0; run < kRuns; run++) {
        Model m = f.model;
        OPTIONS o;
        o.criterion = "avalue";
        o.search = form.search;
        o.search_threads = form.threads;
        o.update4 = form.update4;
        o.maxit = form.maxit;
        o.random_start = form.random_start;
        o.time = form.time;
        o.P = 0.3;
        o.tabuTime = 3;
        o.tabuTimeTol = 0.2;
        o.localSearch = 30;
        o.MPmethod = run % 2 ? "svd" : "evd";
        o.tol = -1;
        console_capture_begin();
        try {
          m.optimise(o);
        } catch (const std::exception& e) {
          console_capture_end();
          ADD_FAILURE() << form.search << ": " << e.what();
          break;
        }
        const std::string out = console_capture_end();
        const auto [rank, avalue] = dense_check(m.perm);
        const bool ok = rank == m.Cinv.nrow - 1 && std::fabs(m.crit_best - avalue) <= 1e-9 * avalue &&
                        max_diff(m.Cinv, f.inverse_for(m.perm)) < 1e-9 && m.crit_best <= m.crit_initial + 1e-12;
        // The final criterion line prints the returned criterion.
        size_t at = out.rfind("Final criterion after ");
        if (at == std::string::npos) at = out.rfind("Criterion after " + std::to_string(form.time) + " iterations: ");
        const size_t colon = at == std::string::npos ? at : out.find(": ", at);
        const bool line_ok =
            colon != std::string::npos && std::fabs(std::stod(out.substr(colon + 2)) - m.crit_best) < 1e-6;
        if (!ok || !line_ok) {
          if (wrong++ == 0)
            first_wrong = "rank " + std::to_string(rank) + " returned " + std::to_string(m.crit_best) + " dense " +
                          std::to_string(avalue) + "\n" + out;
        }
        r_release_all();
      }
      EXPECT_EQ(wrong, 0) << design.substr(0, 40) << " | " << form.search << " threads " << form.threads
                          << " team " << form.team << " update4 " << form.update4 << " time " << form.time
                          << "\n"
                          << first_wrong;
    }
  }
  omp_set_num_threads(saved);
}

// Long searches, each method called directly so that what is compared is the
// running state of the rank-two path (no rebuild at the end): after some 1e5
// proposals (tens of thousands accepted in the random walk) the criterion,
// the inverse, Y and Q still match a from-scratch computation. Singular C (fixed
// blocks and mean) and non-singular C (a random searched term, C = X'SX + K).
TEST(Exactness, LongSearchesKeepTheInverseExact) {
  struct Form {
    void (Model::*method)(OPTIONS&);
    const char* name;
    int maxit, team;
  };
  const Form forms[] = {
      {&Model::rs, "rs", 100000, 1},     {&Model::shc, "shc", 100000, 1},   {&Model::rsmt, "rsmt", 100000, 1},
      {&Model::rsmt, "rsmt", 100000, 3}, {&Model::ts, "ts", 360, 1},        {&Model::tsrw, "tsrw", 1000, 1},
      {&Model::tsmt, "tsmt", 360, 1},    {&Model::tsmt, "tsmt", 360, 3},
  };
  const int saved = omp_get_max_threads();
  for (bool random_term : {false, true}) {
    Fixture f(blocks(3) + kConnectedStart + (random_term ? "Kr <- diag(0.3, 12);" : "Kr <- matrix(0, 12, 12);"), 12);
    if (random_term) {
      f.model.K = dense_of(r_eval("Kr"));
      f.model.Cinv = dense_of(r_eval("X <- W[p, ]; solve(t(X) %*% S %*% X + Kr)"));
      f.model.Cinv.neqA = 12;
    }
    for (const Form& form : forms) {
      Model m = f.model;
      OPTIONS o;
      o.criterion = "avalue";
      o.maxit = form.maxit;
      o.P = 0.3;
      o.tabuTime = 3;
      o.tabuTimeTol = 0.2;
      o.localSearch = 100;
      o.MPmethod = "evd";
      o.tol = -1;
      m.crit_best = m.crit_initial = m.criterion(o, m.Cinv);
      omp_set_num_threads(form.team);
      console_capture_begin();
      (m.*form.method)(o);
      console_capture_end();
      omp_set_num_threads(saved);
      std::string v = "c(";
      for (size_t i = 0; i < m.perm.size(); i++) v += (i ? "," : "") + std::to_string(m.perm[i] + 1);
      v += ")";
      const Dense<double> T = dense_of(r_eval("X <- W[" + v + ", ]; Ti <- MASS::ginv(t(X) %*% S %*% X + Kr); Ti"));
      Dense<double> dense = T;
      dense.neqA = 12;
      const double want = m.criterion(o, dense);
      const std::string what =
          std::string(form.name) + " on " + std::to_string(form.team) + (random_term ? " K" : " fixed mean");
      EXPECT_LT(std::fabs(m.crit_best - want), 1e-9 * want) << what;
      EXPECT_LT(max_diff(m.Cinv, T), 1e-9) << what;
      if (!m.Q.data.empty()) {
        EXPECT_LT(max_diff(m.Q, dense_of(r_eval("Ti %*% t(X) %*% S"))), 1e-9) << what;
      }
      if (!m.Y.data.empty()) {
        EXPECT_LT(max_diff(m.Y, dense_of(r_eval("t(X) %*% S"))), 1e-9) << what;
      }
      // The rebuild at the end of a search agrees with both.
      const double running = m.crit_best;
      m.recompute(o);
      EXPECT_LT(std::fabs(m.crit_best - running), 1e-9 * want) << what;
      r_release_all();
    }
  }
}
