#include "test_support.h"
#include "footprint.h"

#include "dense.h"
#include "embedded_r.h"
#include "memory.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern "C" SEXP zk_data(SEXP r_data, SEXP known, SEXP r_residual, SEXP r_initial, SEXP r_options);

namespace {

OPTIONS options_for(const std::string& search, int threads, int maxit = 10, const std::string& method = "evd") {
  OPTIONS o;
  o.search = search;
  o.search_threads = threads;
  o.maxit = maxit;
  o.MPmethod = method;
  return o;
}

double total(const CallShape& s, const OPTIONS& o) { return call_peak(call_account(s, o)); }

}  // namespace

// The peak of each search form is the largest of its stretches: the
// set-up's inverse, the search with its chain's copies and its rebuild of a
// design whose null space moves, and the rebuild after the search. The
// table, S, C and its inverse and the BLAS's buffer are held throughout.
// Every form counts one chain: a team's further chains are checked when it
// forms. Each large array takes its length rounded up to 2 MB.
TEST(Footprint, EverySearchFormCountsItsCopies) {
  const double n = 3000, t = 1000, d = sizeof(double);
  auto block = [](double bytes) { return bytes < 2097152 ? bytes : std::ceil(bytes / 2097152) * 2097152; };
  const double table = block(n * (n + 1) / 2 * sizeof(int)), S = block(n * n * d), inverse = block(t * t * d),
               tn = block(t * n * d);
  // The decomposition works beside the scaled, turned C and the Schur
  // complement it inverts.
  const double evd =
      inverse + t * d + block(lapack_workspace("evd", 1000) * d) + (5 * t + 3) * sizeof(int) + 2 * inverse;
  const double chain = inverse + 2 * tn, null_move = inverse + t * d + evd;
  const double held = table + S + 2 * inverse;
  const double blas = kBlasBuffer, stacks = 7 * thread_stack_bytes();
  CallShape shape;
  shape.units = 3000;
  shape.effects = 1000;
  shape.threads = 8;
  struct Case {
    OPTIONS options;
    double want;
  };
  const double one_chain = held + 2 * tn + chain + null_move + blas + stacks;
  const std::map<std::string, Case> cases = {
      {"no search", {options_for("random", 1, 0), held + evd + blas + stacks}},
      {"random", {options_for("random", 1), one_chain}},
      {"randomwalk", {options_for("randomwalk", 8), one_chain}},
      {"tabu", {options_for("tabu", 1), one_chain}},
      {"tabu+rw", {options_for("tabu+rw", 8), one_chain}},
      {"random on 8 threads", {options_for("random", 8), one_chain}},
      {"tabu on 8 threads", {options_for("tabu", 0), one_chain}},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(total(shape, c.second.options), c.second.want) << c.first;

  // The searched random terms' part of C is kept for the rebuilds.
  shape.keeps_k = true;
  EXPECT_DOUBLE_EQ(total(shape, options_for("random", 1)), one_chain + inverse);

  // svd holds U and V' beside its workspace.
  const double svd = 2 * inverse + t * d + block(lapack_workspace("svd", 1000) * d) + 8 * t * sizeof(int) + 2 * inverse;
  shape.keeps_k = false;
  EXPECT_DOUBLE_EQ(total(shape, options_for("random", 1, 0, "svd")), held + svd + blas + stacks);
}

// The message lists what takes the memory; a multi-thread search asks up
// front only for what one thread holds.
TEST(Footprint, RefusalNamesItsParts) {
  CallShape shape;
  shape.units = 20000;
  shape.effects = 2000;
  shape.threads = 8;
  setenv("OMP_STACKSIZE", "4M", 1);  // the threads' stacks as the runtime would take them
  set_memory_limit(4e9);
  EXPECT_EQ(error_of([&] { require_call_memory(shape, options_for("random", 8)); }),
            "The design search over 20000 units with 2000 effects (S 3.2 GB, the legal-interchange table 0.801 GB, C "
            "and its inverse 0.0671 GB, the decomposition 0.166 GB, the rebuild after the search 0.0336 GB, Y and Q "
            "0.642 GB, the search's copies 0.675 GB, the null-move rebuilds 0.199 GB, the BLAS's buffers 0.134 GB, "
            "the threads' stacks 0.0294 GB) needs 5.75 GB of memory; the process can get 4 GB\n");
  shape.units = 12;
  shape.effects = 4;
  EXPECT_EQ(error_of([&] { require_call_memory(shape, options_for("random", 8)); }), "");
  set_memory_limit(0);
  unsetenv("OMP_STACKSIZE");
}

namespace {

// A trial of 24 plots (4 rows x 6 columns) with 12 treatments, a fixed mean
// and an ar1 x ar1 residual, and the entry point's arguments for a search:
// half as many effects as units, so that the search's arrays outweigh the
// solver's workspace and the multi-thread chains make the call's peak.
const char* kTrial24 = R"R(
  fp_tg <- function(x, codes) structure(as.numeric(x), Tgamma = codes)
  fp_tf <- function(vars, labels, intercept = 0L)
    list(Vars = vars, Terms.obj = structure(1, term.labels = labels, intercept = intercept))
  fp_request <- function(search, threads, method) {
    d <- data.frame(..resolve = rep(1L, 24), Trt = rep(1:12, 2), Row = rep(1:4, each = 6), Col = rep(1:6, 4))
    attr(d, "keep") <- 1L
    attr(d, "rkeep") <- 1L
    attr(d, "model.terms") <- list(fixed = fp_tf(list(), character(0), 1L),
      permuteL = fp_tf(list(Trt = list(Fun = "id", Obj = "Trt", FacNam = "Trt", Call = "Trt", Lvls = 1:12,
                                       Argv = character(0))), "Trt"))
    dim_of <- function(f, n, initial)
      list(facnam = f, model = "ar1v", uniq = seq_len(n), levels = as.character(seq_len(n)), initial = initial)
    res <- structure(list(Field = list(list(size = 24L, initial = fp_tg(1, "V"), model = "idv"),
                                       dim_of("Row", 4, fp_tg(c(0.6, 2), c("R", "V"))),
                                       dim_of("Col", 6, fp_tg(c(0.4, 1.5), c("R", "V"))))),
                     conditioning.factor = "")
    options <- list(maxit = 3L, random.start = 0L, time = 0L, criterion = "avalue", search = search, trace = 0L,
                    verbose = 0L, debug = 0L, P = 0.5, tabuIntensity = 1, tabuStop = 10L, tabuTime = 5L, tol = -1,
                    MPmethod = method, BATCH = 1L, search.threads = threads, update4 = 0L, design = 0L,
                    localSearch = 40L)
    list(d, list(), res, list(), options)
  }
)R";

SEXP call_entry(void* p) {
  SEXP r = static_cast<SEXP>(p);
  zk_data(VECTOR_ELT(r, 0), VECTOR_ELT(r, 1), VECTOR_ELT(r, 2), VECTOR_ELT(r, 3), VECTOR_ELT(r, 4));
  return R_NilValue;
}

}  // namespace

// The account is at least what the call takes, for every search form on
// one and on three threads: the large arrays held at the call's peak,
// measured, against the account's peak without the BLAS's buffers (the
// library's own mappings, not the engine's arrays).
TEST(Footprint, AccountCoversWhatTheCallTakes) {
  r_eval(kTrial24);
  const int saved = omp_get_max_threads();
  for (const int threads : {1, 3}) {
    omp_set_num_threads(threads);
    for (const char* method : {"evd", "svd"})
      for (const char* search : {"random", "randomwalk", "tabu", "tabu+rw"})
        for (const int search_threads : {1, 0}) {
          const std::string label = zk_format("%s, %s, search.threads %d on %d threads", search, method,
                                              search_threads, threads);
          SEXP request = r_eval(zk_format("fp_request('%s', %dL, '%s')", search, search_threads, method));
          reset_large_bytes_peak();
          const double before = large_bytes_peak();
          console_capture_begin();
          const std::string err = r_error_of(call_entry, request);
          console_capture_end();
          ASSERT_EQ(err, "") << label;
          const double taken = large_bytes_peak() - before;

          OPTIONS o = options_for(search, search_threads, 3, method);
          CallShape shape;
          shape.units = 24;
          shape.effects = 12;
          shape.threads = threads;
          std::vector<CallPart> parts = call_account(shape, o);
          parts.erase(std::remove_if(parts.begin(), parts.end(),
                                     [](const CallPart& p) { return p.name == "the BLAS's buffers"; }),
                      parts.end());
          parts.push_back({"the solver's workspace", last_solver_workspace(), kSchur});
          EXPECT_GE(call_peak(parts), taken) << label;
          EXPECT_GT(taken, 0) << label;
        }
  }
  omp_set_num_threads(saved);
}

// LAPACK's sizes are 32-bit: the last order whose workspace fits passes,
// the next is refused with both orders and the limit.
TEST(Footprint, LapackWorkspaceLimits) {
  EXPECT_EQ(lapack_workspace("evd", 32766), 2147418109);
  EXPECT_EQ(error_of([] { require_lapack_workspace("evd", 32766); }), "");
  EXPECT_EQ(error_of([] { require_lapack_workspace("evd", 32767); }),
            "The Moore-Penrose inverse (evd) of order 32767 needs a LAPACK workspace of 2147549181 elements; "
            "LAPACK's 32-bit sizes reach 2147483647 (order 32766 at most)\n");
  EXPECT_EQ(error_of([] { require_lapack_workspace("svd", 23169); }), "");
  EXPECT_EQ(error_of([] { require_lapack_workspace("svd", 23170); }),
            "The Moore-Penrose inverse (svd) of order 23170 needs a LAPACK workspace of 2147557790 elements; "
            "LAPACK's 32-bit sizes reach 2147483647 (order 23169 at most)\n");
  EXPECT_EQ(error_of([] { require_lapack_workspace("qr", 100000); }), "");
  // The decompositions refuse it themselves, before their size query.
  Dense<double> big;
  big.nrow = big.ncol = 40000;  // no storage: the check comes first
  EXPECT_EQ(error_of([&] { big.evd(-1); }),
            "The Moore-Penrose inverse (evd) of order 40000 needs a LAPACK workspace of 3200240001 elements; "
            "LAPACK's 32-bit sizes reach 2147483647 (order 32766 at most)\n");
}
