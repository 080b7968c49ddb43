// A user's interrupt taken by the engine's polls: it must end the call as
// R's own interrupt condition, signalled once, after every C++ object of the
// call is gone, and leave nothing behind for the next call.
#include "boundary.h"
#include "console.h"
#include "cooll.h"
#include "data.h"
#include "embedded_r.h"
#include "formula_builder.h"
#include "interrupt.h"
#include "members.h"
#include "model.h"
#include "model_fixture.h"
#include "parallel.h"
#include "registrar.h"
#include "residual.h"

#include <R_ext/GraphicsEngine.h>  // R_interrupts_pending: what R's SIGINT handler sets
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

int live = 0;
struct Tracked {
  Tracked() { live++; }
  ~Tracked() { live--; }
};

// What R saw of one boundary call.
struct Outcome {
  int interrupts = 0;  // "interrupt" conditions caught around the call
  std::string error;   // message of an R error, if any
  SEXP value = nullptr;
};

SEXP on_condition(SEXP cond, void* d) {
  Outcome& o = *static_cast<Outcome*>(d);
  if (Rf_inherits(cond, "interrupt")) {
    o.interrupts++;
  } else {
    SEXP call = PROTECT(Rf_lang2(Rf_install("conditionMessage"), cond));
    o.error = CHAR(STRING_ELT(Rf_eval(call, R_GlobalEnv), 0));
    UNPROTECT(1);
  }
  return R_NilValue;
}

using Body = SEXP (*)(void*);

// Runs body as R would call the entry point, inside tryCatch(interrupt =,
// error =).
Outcome call_from_r(Body body) {
  Outcome o;
  SEXP conds = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(conds, 0, Rf_mkChar("interrupt"));
  SET_STRING_ELT(conds, 1, Rf_mkChar("error"));
  o.value = R_tryCatch(body, nullptr, conds, on_condition, &o, nullptr, nullptr);
  UNPROTECT(1);
  return o;
}

// The engine's ways of reaching a poll while the user's interrupt waits.
SEXP poll_in_body(void*) {
  return zk_boundary([]() -> SEXP {
    InterruptScope scope;
    Tracked t;
    std::vector<double> held(1000);
    R_interrupts_pending = 1;
    check_interrupt();
    return Rf_ScalarInteger(1);
  });
}

SEXP rate_limited_poll(void*) {
  return zk_boundary([]() -> SEXP {
    InterruptScope scope;
    Tracked t;
    InterruptPoll poll(8, 0.0);
    R_interrupts_pending = 1;
    for (int i = 0; i < 1000; i++) poll();
    return Rf_ScalarInteger(1);
  });
}

// The primary thread polls, the workers stop through the region's failure
// flag, and the interrupt leaves only after the region has closed.
std::atomic<int> worker_rounds{0};
SEXP poll_in_region(void*) {
  return zk_boundary([]() -> SEXP {
    InterruptScope scope;
    Tracked t;
    InterruptPoll poll(1, 0.0);
    RegionFailure failure;
    worker_rounds = 0;
#pragma omp parallel num_threads(4)
    {
      bool armed = false;
      // Ends only through the failure flag, whichever thread finds it first.
      for (long round = 0; !failure.failed(); round++)
        failure.guard([&] {
          if (omp_get_thread_num() != 0) {
            worker_rounds++;
            return;
          }
          // Once the workers run (or the team turned out to be one thread).
          if (!armed && (worker_rounds > 0 || round > 1000000 || omp_get_num_threads() == 1)) {
            R_interrupts_pending = 1;
            armed = true;
          }
          poll();
        });
    }
    failure.rethrow();
    return Rf_ScalarInteger(1);
  });
}

// A poll that has taken R's interrupt, then an engine error on the way
// out: the call still ends as the user's interrupt.
SEXP poll_then_error(void*) {
  return zk_boundary([]() -> SEXP {
    InterruptScope scope;
    Tracked t;
    R_interrupts_pending = 1;
    if (interrupt_pending()) zk_stop("an error after the interrupt\n");
    return Rf_ScalarInteger(1);
  });
}

SEXP succeeds(void*) {
  return zk_boundary([]() -> SEXP {
    InterruptScope scope;
    Tracked t;
    check_interrupt();
    return Rf_ScalarInteger(7);
  });
}

}  // namespace

TEST(Interrupt, EndsTheCallAsRsInterruptAfterCleanupAndTheNextCallWorks) {
  const struct {
    const char* where;
    Body body;
  } cases[] = {
      {"poll in the body", poll_in_body},
      {"rate-limited poll", rate_limited_poll},
      {"primary thread of a region", poll_in_region},
      {"engine error after the poll", poll_then_error},
  };
  for (const auto& c : cases) {
    for (int repeat = 0; repeat < 3; repeat++) {
      const Outcome o = call_from_r(c.body);
      EXPECT_EQ(o.interrupts, 1) << c.where;
      EXPECT_EQ(o.error, "") << c.where;
      EXPECT_EQ(live, 0) << c.where;
      EXPECT_EQ(R_interrupts_pending, 0) << c.where;
      EXPECT_FALSE(InterruptScope::active()) << c.where;

      const Outcome next = call_from_r(succeeds);
      EXPECT_EQ(next.interrupts, 0) << c.where;
      EXPECT_EQ(next.error, "") << c.where;
      ASSERT_EQ(TYPEOF(next.value), INTSXP) << c.where;
      EXPECT_EQ(INTEGER(next.value)[0], 7) << c.where;
      EXPECT_EQ(live, 0) << c.where;
    }
  }
}

TEST(Interrupt, PollsOnlyOnTheThreadThatHoldsTheScope) {
  R_interrupts_pending = 1;
  // No scope: the C++ tests and the benchmarks run the loops without R's console.
  EXPECT_FALSE(interrupt_pending());
  EXPECT_NO_THROW(check_interrupt());
  {
    InterruptScope scope;
    bool seen_elsewhere = true;
    std::thread other([&] { seen_elsewhere = interrupt_pending(); });
    other.join();
    EXPECT_FALSE(seen_elsewhere);
    int seen_by_workers = 0;
#pragma omp parallel num_threads(4) reduction(+ : seen_by_workers)
    if (omp_get_thread_num() != 0) seen_by_workers += interrupt_pending() ? 1 : 0;
    EXPECT_EQ(seen_by_workers, 0);
  }
  // Left for R to take at its own next check.
  EXPECT_EQ(R_interrupts_pending, 1);
  R_interrupts_pending = 0;
  EXPECT_EQ(take_interrupt_jump(), nullptr);
}

// A team's worker never reaches R, yet its long steps (a rebuild's Y and Q)
// must end once the search has failed: its poll stops on the flag it is
// given, on any thread and without a scope, and R's pending interrupt stays
// for R.
TEST(Interrupt, AWorkersPollStopsOnItsTeamsFailure) {
  R_interrupts_pending = 1;
  std::atomic<bool> failed{false};
  int stopped = 0, polls = 0, threads = 0;
#pragma omp parallel num_threads(3) reduction(+ : stopped, polls, threads)
  {
    threads++;
    InterruptPoll poll(1, 60.0);  // a period no test reaches: only the flag can stop it
    poll.stop_when([&failed] { return failed.load(); });
    try {
      for (int k = 0; k < 100; k++) {
        poll();
        polls++;
      }
#pragma omp barrier
      if (omp_get_thread_num() == 0) failed = true;
#pragma omp barrier
      poll();
    } catch (const Interrupted&) {
      stopped++;
    }
  }
  EXPECT_EQ(polls, 100 * threads);  // nothing stopped before the flag
  EXPECT_EQ(stopped, threads);
  EXPECT_EQ(R_interrupts_pending, 1);
  R_interrupts_pending = 0;
}

// ---- the set-up's long loops ------------------------------------------------

namespace {

// One set-up phase run as R would reach it: inside the boundary, with the
// user's interrupt already waiting when the phase starts.
SEXP run_phase(void* d) {
  const auto& phase = *static_cast<const std::function<void()>*>(d);
  return zk_boundary([&]() -> SEXP {
    InterruptScope scope;
    Tracked t;
    R_interrupts_pending = 1;
    phase();
    return Rf_ScalarInteger(1);
  });
}

Outcome phase_from_r(const std::function<void()>& phase) {
  Outcome o;
  SEXP conds = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(conds, 0, Rf_mkChar("interrupt"));
  SET_STRING_ELT(conds, 1, Rf_mkChar("error"));
  o.value = R_tryCatch(run_phase, const_cast<std::function<void()>*>(&phase), conds, on_condition, &o, nullptr,
                       nullptr);
  UNPROTECT(1);
  return o;
}

// A residual section of `size` rows with one idv dimension of that order.
Section* idv_section(int size) {
  FAC_INFO dim;
  dim.name = dim.base_name = "plot";
  dim.constructor = "idv";
  dim.levels_in_data = dim.levels_in_factor = size;
  STR_INFO str;
  str.model = "idv";
  str.size = size;
  str.param = {1.0};
  str.param_type = {"V"};
  auto d = std::make_unique<Dimension>();
  d->fresh(dim, str);
  std::vector<Dimension*> dims{d.release()};
  STR_INFO info;
  info.model = "id";
  info.size = size;
  auto sec = std::make_unique<Section>();
  sec->fresh(info, dims, "field");
  return sec.release();
}

}  // namespace

// Each long loop of the set-up takes a waiting interrupt within its first
// polls, and the call ends as R's interrupt with the phase's objects freed.
TEST(Interrupt, TheSetUpsLongLoopsPoll) {
  // From 5000 units the legal-interchange table is built by the whole team:
  // the primary thread polls and the workers stop.
  SEXP big = r_eval(
      "local({ d <- data.frame(..resolve = rep(1L, 5000), T = rep(1:50, 100)); attr(d, 'keep') <- 1L;"
      " attr(d, 'rkeep') <- 1L; d })");
  DATA data;
  data.init(big);
  *data.mv_ind() = -1e-37;
  Formula no_names, by_treatment;
  std::vector<std::string> none;
  add_term(by_treatment, "T", {id_factor(data, "T", 50)});
  Model legal;
  Fixture fx(kIndicatorSingular);
  // 300 plots, a fixed mean and 3 blocks: the mixed-model matrix and its
  // Schur complement onto the plots.
  const auto registered = VREG.registry;
  VREG.init();
  Residual residual;
  residual.sections.push_back(idv_section(300));
  Model mixed;
  {
    Cooll<double> w2;
    w2.nrow = 300;
    w2.ncol = 4;
    for (int r = 0; r < 300; r++) {
      w2.entries.push_back({r, 0, 1.0});
      w2.entries.push_back({r, 1 + r % 3, 1.0});
    }
    mixed.W2.list2scsc(w2);
  }
  Model schur;
  schur.W2 = mixed.W2;
  schur.ssp(residual);
  schur.S = Dense<double>(300, 300);
  Dense<double> sym = dense_of(r_eval("crossprod(matrix(c(2, 1, 0, 3, 1, 4, 2, 0, 1, 5, 1, 2, 0, 2, 3, 1), 4))"));

  const struct {
    const char* phase;
    std::function<void()> run;
  } phases[] = {
      {"legal-interchange table",
       [&] {
         const int saved = omp_get_max_threads();
         omp_set_num_threads(4);
         try {
           legal.swap_blocks(no_names, data);
         } catch (...) {
           omp_set_num_threads(saved);
           throw;
         }
         omp_set_num_threads(saved);
       }},
      {"design assembly", [&] { by_treatment.dsgnMatrix(no_names, data, none); }},
      {"mixed-model matrix", [&] { mixed.ssp(residual); }},
      {"Schur complement", [&] { schur.zkMumps(); }},
      {"products forming C",
       [&] {
         fx.model.C = Dense<double>(4, 4);
         fx.model.zkWMW();
       }},
      {"Moore-Penrose inverse (evd)",
       [&] {
         Dense<double> a = sym;
         a.evd(-1);
       }},
      {"Moore-Penrose inverse (svd)",
       [&] {
         Dense<double> a = sym;
         a.svd(-1);
       }},
  };
  for (const auto& p : phases) {
    const Outcome o = phase_from_r(p.run);
    EXPECT_EQ(o.interrupts, 1) << p.phase;
    EXPECT_EQ(o.error, "") << p.phase;
    EXPECT_EQ(live, 0) << p.phase;
    R_interrupts_pending = 0;  // a phase that missed it must not pass it on
  }
  // The table was never handed over.
  EXPECT_EQ(legal.legal_swaps.nrow, 0);
  VREG.registry = registered;
  r_release_all();
}

// R checks for an interrupt itself in every hundredth piece of console
// output, wherever the output goes; the engine's output stops that jump at
// its own frame and the call still ends as R's interrupt.
TEST(Interrupt, TakenInsideConsoleOutput) {
  const struct {
    const char* console;
    const char* divert;
    const char* restore;
  } consoles[] = {
      {"R's console", "NULL", "NULL"},
      {"diverted into a text connection, as capture.output does",
       "zk_captured_con <- textConnection('zk_captured', 'w'); sink(zk_captured_con)",
       "sink(); close(zk_captured_con)"},
  };
  static const std::function<void()> prints = [] {
    for (int i = 0; i < 1000; i++) zk_printf("%s", "");
  };
  for (const auto& c : consoles) {
    r_eval(c.divert);
    const Outcome o = phase_from_r(prints);
    r_eval(c.restore);
    EXPECT_EQ(o.interrupts, 1) << c.console;
    EXPECT_EQ(o.error, "") << c.console;
    EXPECT_EQ(live, 0) << c.console;
    R_interrupts_pending = 0;
    const Outcome next = call_from_r(succeeds);
    EXPECT_EQ(next.interrupts, 0) << c.console;
    ASSERT_EQ(TYPEOF(next.value), INTSXP) << c.console;
  }
  r_release_all();
}
