// Set-up of one generated field trial (bench/field_trial.R), timed three ways
// in one run:
// - whole: the entry point zk_data called from R with maxit = 0, i.e. the
//   whole set-up (request reading, designs, mixed-model matrix, Schur
//   complement, C and its inverse) and the initial criterion; the first call
//   of the process is printed apart ("first"), then the best of all;
// - engine: the set-up's phases, called one by one on the same request as
//   the driver calls them;
// - bare: the library calls the set-up rests on, on the same matrices: the
//   solver's analysis and factorisation with the Schur complement, the
//   product W1' S W1 (one BLAS axpy per stored entry of W1, then the sum of
//   T's rows per treatment), and dsyevd. The solver and dsyevd run with one
//   thread and with the runtime's whole team; the faster counts.
// ratio = whole / (bare Schur + bare product + bare dsyevd).
//
// Usage: bench_setup field_trial.R rep_rows rep_cols reps random(0|1) [repeats [setup-only]]
// Prints one line of figures (seconds, best of `repeats`, default 3);
// setup-only (any third argument) leaves out the bare calls.
#include "data.h"
#include "dense.h"
#include "helpers.h"
#include "known.h"
#include "members.h"
#include "model.h"
#include "r_formula.h"
#include "r_residual.h"
#include "registrar.h"
#include "residual.h"
#include "sexp.h"
#include "zkOptions.h"

#include "coord.h"
#include "dmumps_instance.h"
#include "synthetic.h"

#include <R_ext/Parse.h>
#include <R_ext/Rdynload.h>
#include <Rembedded.h>
#include <Rinternals.h>
#include <cblas.h>
#include <lapacke.h>
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

extern "C" SEXP zk_data(SEXP, SEXP, SEXP, SEXP, SEXP);

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Best wall-clock seconds of `repeats` runs of f.
double best_of(int repeats, const std::function<void()>& f) {
  double best = 1e300;
  for (int r = 0; r < repeats; r++) {
    const double t0 = now();
    f();
    best = std::min(best, now() - t0);
  }
  return best;
}

SEXP eval(const std::string& code) {
  ParseStatus status;
  SEXP text = PROTECT(Rf_mkString(code.c_str()));
  SEXP exprs = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
  if (status != PARSE_OK) zk_stop("cannot parse: %s\n", code.c_str());
  SEXP value = R_NilValue;
  for (R_xlen_t i = 0; i < Rf_xlength(exprs); i++) {
    int failed = 0;
    value = R_tryEval(VECTOR_ELT(exprs, i), R_GlobalEnv, &failed);
    if (failed) zk_stop("R error in: %s\n", code.c_str());
  }
  UNPROTECT(2);
  return value;
}

// The request's phases as the driver runs them, each timed.
struct Phases {
  double read = 0, designs = 0, ssp = 0, schur = 0, product = 0, inverse = 0;
};

// Reads the request `tr` (the list field_trial() returns) and runs the
// set-up's phases on `m`.
Phases engine_setup(SEXP tr, Model& m) {
  Phases t;
  SEXP data_df = VECTOR_ELT(tr, 0), known = VECTOR_ELT(tr, 1), res = VECTOR_ELT(tr, 2);
  SEXP init = VECTOR_ELT(tr, 3), opts = VECTOR_ELT(tr, 4);
  OPTIONS options;
  DATA data;
  Formula fixed, mixed, permuteL, permuteR, swap, hidden;
  Residual residual;
  double t0 = now();
  VREG.init();
  fixed_struct.init(known);
  zkOptions(opts, options);
  data.init(data_df);
  *data.mv_ind() = -1e-37;
  SEXP terms = Rf_getAttrib(data_df, Rf_install("model.terms"));
  const char* names[] = {"fixed", "mixed", "permuteL", "permuteR", "swap", "hidden"};
  Formula* formulas[] = {&fixed, &mixed, &permuteL, &permuteR, &swap, &hidden};
  for (int f = 0; f < 6; f++) {
    SEXP component = elem(terms, names[f]);
    if (Rf_length(component) >= 1) make_formula(*formulas[f], component, init, data);
  }
  make_residual(residual, res, data);
  // As the entry point does when a call ends: the formulas have converted
  // the structures they use, and the R list is let go before R ends.
  fixed_struct.forget_objects();
  t.read = now() - t0;

  t0 = now();
  m.perm_init(data);
  m.swap_blocks(swap, data);
  m.zkW(fixed, mixed, permuteL, permuteR, hidden, data, 0);
  t.designs = now() - t0;
  t0 = now();
  m.ssp(residual);
  t.ssp = now() - t0;

  // zkC, phase by phase (the searched varieties are fixed: C has no G part).
  t0 = now();
  m.C = Dense<double>(m.W1.ncol, m.W1.ncol);
  m.mergeGinv(mixed);
  m.S = Dense<double>(m.W2.nrow, m.W2.nrow);
  m.zkMumps();
  t.schur = now() - t0;
  t0 = now();
  m.zkWMW();
  t.product = now() - t0;
  t0 = now();
  m.Cinv = m.C;
  if (m.Cinv.evd(options.tol) > 0) zk_stop("disconnected design\n");
  t.inverse = now() - t0;
  return t;
}

// The solver alone on M: analysis and factorisation with the Schur
// complement onto the n observations, the controls of the engine, into a
// new n x n array (as the engine's S is new on every call).
void bare_schur(Model& m) {
  int64_t nnz = 0;
  for (const auto& row : m.M.rows) nnz += static_cast<int64_t>(row.size());
  const int n = m.W2.nrow;
  std::vector<double> S(static_cast<size_t>(n) * n);
  std::vector<int> vars(static_cast<size_t>(n)), pivots(static_cast<size_t>(m.M.nrow), -1);
  for (int i = 0; i < n; i++) vars[i] = i + 1;
  Coord<double> coo;
  coo.irow.resize(static_cast<size_t>(nnz));
  coo.jcol.resize(static_cast<size_t>(nnz));
  coo.vals.resize(static_cast<size_t>(nnz));
  coo.srvfl2rcv(m.M);
  DmumpsInstance solver;
  DMUMPS_STRUC_C& id = solver.id;
  id.icntl[0] = 6;
  id.icntl[1] = id.icntl[2] = -1;
  id.icntl[3] = 1;
  id.icntl[23] = 1;
  id.cntl[2] = -1.490116e-08;
  solver.schur_onto(n, vars.data(), S.data());
  id.n = m.M.nrow;
  id.nnz = nnz;
  id.irn = coo.irow.data();
  id.jcn = coo.jcol.data();
  id.a = coo.vals.data();
  id.pivnul_list = pivots.data();
  solver.run(1, "analysis");
  solver.run(2, "factorisation");
}

// C = W1' S W1 through the BLAS: T = S W1 by one axpy per stored entry of
// W1, then C(:, i) = W1' T(:, i).
void bare_product(Model& m, std::vector<double>& T, std::vector<double>& C) {
  const int n = m.S.nrow, p = m.W1.ncol;
  std::fill(T.begin(), T.end(), 0.0);
  std::fill(C.begin(), C.end(), 0.0);
  for (int i = 0; i < p; i++)
    for (int e = m.W1.colptr[i]; e < m.W1.colptr[i + 1]; e++)
      cblas_daxpy(n, m.W1.vals[e], m.S.data.data() + static_cast<size_t>(m.W1.rowind[e]) * n, 1,
                  T.data() + static_cast<size_t>(i) * n, 1);
  for (int i = 0; i < p; i++)
    for (int c = 0; c < p; c++)
      for (int e = m.W1.colptr[c]; e < m.W1.colptr[c + 1]; e++)
        C[c + static_cast<size_t>(i) * p] += m.W1.vals[e] * T[m.W1.rowind[e] + static_cast<size_t>(i) * n];
}

// dsyevd on a new copy of C (as the engine copies C on every call).
void bare_evd(const Dense<double>& C) {
  const int p = C.nrow;
  std::vector<double> V(C.data.begin(), C.data.end()), w(static_cast<size_t>(p));
  if (LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'U', p, V.data(), p, w.data()) != 0) zk_stop("dsyevd failed\n");
}

// Best of one thread and the whole team; both printed.
struct Threaded {
  double one, team;
  double best() const { return std::min(one, team); }
};

Threaded both_ways(int repeats, const std::function<void()>& f) {
  const int team = omp_get_max_threads();
  Threaded t;
  omp_set_num_threads(1);
  t.one = best_of(repeats, f);
  omp_set_num_threads(team);
  t.team = best_of(repeats, f);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: bench_setup field_trial.R rep_rows rep_cols reps random(0|1) [repeats]\n");
    return 2;
  }
  const std::string script = argv[1];
  const int rep_rows = std::atoi(argv[2]), rep_cols = std::atoi(argv[3]), reps = std::atoi(argv[4]);
  const int random = std::atoi(argv[5]);
  const int repeats = argc > 6 ? std::max(1, std::atoi(argv[6])) : 3;
  const bool setup_only = argc > 7;

  start_embedded_r(ZK_R_HOME);
  // zk_data as R calls it: .Call(.., PACKAGE = "(embedding)").
  static const R_CallMethodDef calls[] = {
      {"zk_data", reinterpret_cast<DL_FUNC>(reinterpret_cast<void*>(&zk_data)), 5}, {nullptr, nullptr, 0}};
  R_registerRoutines(R_getEmbeddingDllInfo(), nullptr, calls, nullptr, nullptr);

  int status = 0;
  try {
    eval("source('" + script + "')");
    SEXP tr = eval(zk_format("tr <- field_trial(%d, %d, %d, random = %s)", rep_rows, rep_cols, reps,
                             random ? "TRUE" : "FALSE"));
    R_PreserveObject(tr);
    // The first call of the process apart: it meets fresh memory everywhere,
    // as a user's single call does.
    const auto call = [] {
      eval("sink('/dev/null'); r <- tryCatch(.Call('zk_data', tr$data, tr$known, tr$residual, tr$initial, "
           "tr$options, PACKAGE = '(embedding)'), finally = sink())");
    };
    const double first = best_of(1, call);
    const double whole = std::min(first, best_of(repeats - 1, call));

    Model m;
    Phases ph = engine_setup(tr, m);
    for (int r = 1; r < repeats; r++) {
      Model again;
      const Phases p2 = engine_setup(tr, again);
      ph.read = std::min(ph.read, p2.read);
      ph.designs = std::min(ph.designs, p2.designs);
      ph.ssp = std::min(ph.ssp, p2.ssp);
      ph.schur = std::min(ph.schur, p2.schur);
      ph.product = std::min(ph.product, p2.product);
      ph.inverse = std::min(ph.inverse, p2.inverse);
    }

    const int n = m.S.nrow, p = m.C.nrow;
    std::vector<double> T(static_cast<size_t>(n) * p), C(static_cast<size_t>(p) * p);
    Threaded schur{0, 0}, evd{0, 0};
    double product = 0;
    if (!setup_only) {
      schur = both_ways(repeats, [&] { bare_schur(m); });
      product = best_of(repeats, [&] { bare_product(m, T, C); });
      evd = both_ways(repeats, [&] { bare_evd(m.C); });
    }
    const double bare = schur.best() + product + evd.best();

    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    const double peak = ru.ru_maxrss / 1024.0;
    const double ref = (static_cast<double>(n) * n + 3.0 * p * p) * sizeof(double) / (1024.0 * 1024.0);
    std::printf("%5d %5d %4d %-6s | %7.4f %7.4f | %6.4f %6.4f %6.4f %6.4f %6.4f %6.4f | %6.4f/%6.4f %6.4f %6.4f/%6.4f | "
                "%5.2f | %6.0f %6.0f\n",
                n, p, m.W2.ncol, random ? "random" : "fixed", first, whole, ph.read, ph.designs, ph.ssp, ph.schur,
                ph.product, ph.inverse, schur.one, schur.team, product, evd.one, evd.team, bare > 0 ? whole / bare : 0.0,
                peak, ref);
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_setup: %s\n", e.what());
    status = 1;
  }
  Rf_endEmbeddedR(0);
  return status;
}
