// The search chain's surroundings: the user's interrupt reaching every search
// form (single and multi-thread) and leaving the model's design whole, the Q
// policy's decisions, and the memory a search's chains will hold.
#include "chain.h"
#include "console.h"
#include "embedded_r.h"
#include "footprint.h"
#include "interrupt.h"
#include "memory.h"
#include "model.h"
#include "model_fixture.h"
#include "zkerror.h"

#include <R_ext/GraphicsEngine.h>  // R_interrupts_pending
#include <gtest/gtest.h>
#include <omp.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <string>

namespace {

const char* kSixPlots =
    "N <- 6; trt <- rep(1:3, each = 2); W <- diag(3)[trt, ];"
    "V <- 0.6^abs(outer(1:N, 1:N, '-')); Vi <- solve(V); o <- rep(1, N);"
    "S <- Vi - Vi %*% o %*% t(o) %*% Vi / c(t(o) %*% Vi %*% o); p <- 1:N";

OPTIONS search_options(int maxit) {
  OPTIONS o;
  o.criterion = "avalue";
  o.search = "random";
  o.maxit = maxit;
  o.search_threads = 1;
  o.tabuTime = 3;
  o.tabuTimeTol = 0.2;
  o.localSearch = 20;
  o.P = 0.3;
  o.MPmethod = "evd";
  o.tol = -1;
  return o;
}

struct Threads {
  int saved = omp_get_max_threads();
  ~Threads() { omp_set_num_threads(saved); }
};

}  // namespace

// A pending interrupt ends every search form within a fraction of a second
// of a search that would otherwise run for hours, by Interrupted (never an
// R jump), on every thread count; the model keeps a whole design (its
// inverse that of its allocation), and the next search runs to its end.
TEST(Interrupts, EverySearchFormStopsAndTheNextSearchRuns) {
  struct Form {
    void (Model::*method)(OPTIONS&);
    const char* name;
    int maxit;
  };
  const Form forms[] = {
      {&Model::rs, "rs", INT_MAX},      {&Model::shc, "shc", INT_MAX},      {&Model::rsmt, "rsmt", INT_MAX},
      {&Model::ts, "ts", INT_MAX / 16}, {&Model::tsrw, "tsrw", INT_MAX / 32}, {&Model::tsmt, "tsmt", INT_MAX / 16},
  };
  Threads restore;
  for (int threads : {1, 3}) {
    omp_set_num_threads(threads);
    for (const Form& form : forms) {
      Fixture f(kSixPlots, 3);
      OPTIONS o = search_options(form.maxit);
      f.model.crit_best = f.model.crit_initial = f.model.criterion(o, f.model.Cinv);
      const std::string what = std::string(form.name) + ", " + std::to_string(threads) + " threads";
      {
        InterruptScope scope;
        R_interrupts_pending = 1;
        const auto start = std::chrono::steady_clock::now();
        console_capture_begin();
        bool interrupted = false;
        try {
          (f.model.*form.method)(o);
        } catch (const Interrupted&) {
          interrupted = true;
          // What the boundary does with the kept jump; here the test
          // swallows it, as a handler in R would.
          take_interrupt_jump();
        }
        console_capture_end();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(interrupted) << what;
        EXPECT_LT(seconds, 2.0) << what;
        EXPECT_EQ(R_interrupts_pending, 0) << what;
      }
      EXPECT_LT(max_diff(f.model.Cinv, f.inverse_for(f.model.perm)), 1e-9) << what;
      EXPECT_NEAR(f.model.criterion(o, f.model.Cinv), f.model.crit_best, 1e-9) << what;
      // The same model searches again, to the end.
      o.maxit = form.maxit == INT_MAX ? 300 : 3;
      console_capture_begin();
      (f.model.*form.method)(o);
      console_capture_end();
      EXPECT_LE(f.model.crit_best, f.model.crit_initial + 1e-12) << what;
      EXPECT_LT(max_diff(f.model.Cinv, f.inverse_for(f.model.perm)), 1e-9) << what;
      r_release_all();
    }
  }
}

// Without a call in progress (no InterruptScope) nothing is polled: a
// pending interrupt is left for R.
TEST(Interrupts, NotPolledOutsideACall) {
  Fixture f(kSixPlots, 3);
  OPTIONS o = search_options(2000);
  f.model.crit_best = f.model.crit_initial = f.model.criterion(o, f.model.Cinv);
  R_interrupts_pending = 1;
  EXPECT_NO_THROW(f.model.rs(o));
  EXPECT_EQ(R_interrupts_pending, 1);
  R_interrupts_pending = 0;
}

// The Q policy: a chain that accepts most proposals drops Q within a few
// dozen; without Q, two quiet windows in a row rebuild it, a busy window
// in between starts the count again.
TEST(QPolicyTest, DropsUnderManyAcceptancesAndRebuildsAfterTwoQuietWindows) {
  const int t = 100, n = 2000;  // Q pays while under 2.5% of proposals are accepted
  QPolicy p(t, n);
  int proposals = 0;
  while (p.after(true, true) == QPolicy::Action::keep) ASSERT_LT(++proposals, 100);
  EXPECT_GE(proposals, 4);  // the credit it starts with carries a short run
  QPolicy quiet(t, n);
  for (int k = 0; k < 1000; k++) ASSERT_EQ(quiet.after(k % 50 == 0, true), QPolicy::Action::keep);  // 2% accepted

  struct Window {
    int accepted;  // of 512
    QPolicy::Action at_end;
  };
  const Window windows[] = {{0, QPolicy::Action::keep}, {100, QPolicy::Action::keep},  // busy: count restarts
                            {2, QPolicy::Action::keep},  {3, QPolicy::Action::rebuild}};
  QPolicy q(t, n);
  for (const Window& w : windows) {
    for (int k = 0; k < 511; k++) ASSERT_EQ(q.after(k < w.accepted, false), QPolicy::Action::keep);
    EXPECT_EQ(q.after(false, false), w.at_end) << w.accepted;
  }
}

// ensure_q counts what the search's chains will hold: Y and Q of the model,
// and T, Y and Q in every chain.
TEST(SearchMemory, ProductsAndChainCopiesAreCounted) {
  Fixture f(kSixPlots, 3);
  Model& m = f.model;
  const double t = m.Cinv.nrow, n = static_cast<double>(m.perm.size());
  const double one_chain = (2 * t * n + 2 * t * n + t * t) * sizeof(double);
  set_memory_limit(one_chain);
  EXPECT_NO_THROW(m.ensure_q(1));
  m.Y = Dense<double>();
  m.Q = Dense<double>();
  try {
    m.ensure_q(2);
    ADD_FAILURE();
  } catch (const ZkError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("The search's products X'S and T X'S (3 x 6 each) for 2 chains needs ", 0), 0u)
        << e.what();
  }
  EXPECT_TRUE(m.Y.data.empty());  // refused before anything was built
  set_memory_limit(0);
  m.ensure_q(2);
  EXPECT_EQ(m.Y.nrow, 3);
  EXPECT_EQ(m.Q.ncol, 6);
}

// A multi-thread search asks for a further thread's memory when its team
// forms: a team that cannot get it is smaller, says so when verbose is set,
// and the search still returns its design with that design's inverse.
TEST(SearchMemory, ATeamWithoutItsMemoryIsSmaller) {
  Threads threads;
  omp_set_num_threads(3);
  const double per_thread = team_thread_bytes("evd", 3, 6, 0) + team_thread_reserve();
  ASSERT_GT(per_thread, 128.0 * (1 << 20));  // a BLAS buffer and a stack at least
  struct Case {
    double limit;  // 0: the machine's own figures
    std::string line;
  };
  const Case cases[] = {
      {0, ""},
      {1.5 * per_thread, "Search team of 2 threads rather than 3: a further thread needs "},
      {100e6, "Search team of 1 thread rather than 3: a further thread needs "},
  };
  for (const char* search : {"tabu", "random"})
    for (const Case& c : cases) {
      Fixture f(kSixPlots, 3);
      OPTIONS o = search_options(search == std::string("tabu") ? 3 : 200);
      o.search = search;
      o.search_threads = 3;
      o.verbose = 1;
      set_memory_limit(c.limit);
      console_capture_begin();
      try {
        f.model.optimise(o);
      } catch (const std::exception& e) {
        ADD_FAILURE() << search << " " << c.limit << ": " << e.what();
      }
      const std::string out = console_capture_end();
      set_memory_limit(0);
      const size_t at = out.find("Search team of");
      if (c.line.empty())
        EXPECT_EQ(at, std::string::npos) << out;
      else
        EXPECT_NE(out.find(c.line), std::string::npos) << search << " " << c.limit << "\n" << out;
      EXPECT_LT(max_diff(f.model.Cinv, f.inverse_for(f.model.perm)), 1e-9) << search << " " << c.limit;
      EXPECT_NEAR(f.model.criterion(o, f.model.Cinv), f.model.crit_best, 1e-12);
    }
}

// A long tabu+rw search records about one design per accepted move; the map
// it reports at the end holds only the designs still within their tenure
// (at most localSearch + 1 records in each of the last tenure + 1 loops),
// not every design the search has visited.
TEST(TabuMapSize, ALongSearchKeepsOnlyWhatIsStillTabu) {
  Fixture f(kIndicatorSingular, 4);
  OPTIONS o = search_options(400);
  o.search = "tabu+rw";
  o.localSearch = 20;
  o.tabuTime = 3;
  o.tabuTimeTol = 0.2;  // tenures of 2 or 3 loops
  o.P = 0.5;            // a walk that keeps moving
  f.model.crit_best = f.model.crit_initial = f.model.criterion(o, f.model.Cinv);
  console_capture_begin();
  f.model.tsrw(o);
  const std::string out = console_capture_end();
  const size_t at = out.rfind("Hash table size ");
  ASSERT_NE(at, std::string::npos);
  const int size = std::stoi(out.substr(at + 16));
  EXPECT_GT(size, 0);
  EXPECT_LE(size, (o.localSearch + 1) * 4) << out.substr(at);
  EXPECT_LT(max_diff(f.model.Cinv, f.inverse_for(f.model.perm)), 1e-9);
}
