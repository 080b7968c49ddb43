// The entry point R calls: reads the five R objects of a design request into
// the engine's objects, runs the set-up and the search, and returns the
// result list.
//
// Every C++ object of the call lives inside the boundary's body, so all of
// them are gone before a failure becomes R's error. The result list is built
// under r_guard by code that holds no C++ object with a destructor: should an
// R allocation fail, R's unwinding is caught there, the call's objects are
// destroyed on the way out, and the boundary resumes the unwinding.
#include "boundary.h"
#include "console.h"
#include "data.h"
#include "helpers.h"
#include "interrupt.h"
#include "known.h"
#include "members.h"
#include "parallel.h"
#include "model.h"
#include "r_formula.h"
#include "r_residual.h"
#include "registrar.h"
#include "residual.h"
#include "rguard.h"
#include "rread.h"
#include "sexp.h"
#include "zkOptions.h"
#include "zkwarning.h"
#include "zk_work.h"

#include <Rinternals.h>

namespace {

// Keeps an R object protected for the life of the guard, whatever path
// leaves the scope.
class Protected {
public:
  explicit Protected(SEXP x) { PROTECT(x); }
  ~Protected() { UNPROTECT(1); }
  Protected(const Protected&) = delete;
  Protected& operator=(const Protected&) = delete;
};

// The known structures are converted from the call's R list as the formulas
// look them up; the table lets the list go when the call ends, however it
// ends, so that no R object of a call outlives it.
class KnownObjects {
public:
  KnownObjects() = default;
  ~KnownObjects() { fixed_struct.forget_objects(); }
  KnownObjects(const KnownObjects&) = delete;
  KnownObjects& operator=(const KnownObjects&) = delete;
};

void stamp(const OPTIONS& options, const char* label) {
  if (!options.verbose && !options.debug) return;
  zk_printf("%s", label);
  time_now();
}

// W as a real nnz x 3 matrix (row, column, value; 1-based), column by column
// in stored order. The caller keeps the result protected.
SEXP triplet_table(const Scsc<double>& W) {
  const R_xlen_t nnz = static_cast<R_xlen_t>(W.vals.size());
  SEXP out = Rf_allocMatrix(REALSXP, static_cast<int>(nnz), 3);
  double* rows = REAL(out);
  double* cols = rows + nnz;
  double* vals = cols + nnz;
  const int ncol = W.colptr.empty() ? 0 : static_cast<int>(W.colptr.size()) - 1;
  for (int j = 0; j < ncol; j++)
    for (int k = W.colptr[j]; k < W.colptr[j + 1]; k++) {
      rows[k] = W.rowind[k] + 1.0;
      cols[k] = j + 1.0;
      vals[k] = W.vals[k];
    }
  return out;
}

// The result list. Holds no C++ object with a destructor and prints nothing:
// it runs under r_guard.
SEXP result_list(const Model& model, const DATA& data, const OPTIONS& options) {
  const bool design = options.design == 1;
  const int len = design ? 4 : 2;
  SEXP res = PROTECT(Rf_allocVector(VECSXP, len));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, len));
  SET_STRING_ELT(names, 0, Rf_mkChar("permutation"));
  SET_STRING_ELT(names, 1, Rf_mkChar("criterion"));

  const int n = data.nrow();
  SET_VECTOR_ELT(res, 0, Rf_allocVector(INTSXP, n));
  SET_VECTOR_ELT(res, 1, Rf_ScalarReal(model.crit_best));
  int* p = INTEGER(VECTOR_ELT(res, 0));
  for (int i = 0; i < n; i++) p[i] = model.perm[i] + 1;

  if (design) {
    SET_STRING_ELT(names, 2, Rf_mkChar("w1"));
    SET_STRING_ELT(names, 3, Rf_mkChar("w2"));
    SET_VECTOR_ELT(res, 2, triplet_table(model.request_W1()));
    SET_VECTOR_ELT(res, 3, triplet_table(model.request_W2()));
  }
  Rf_setAttrib(res, R_NamesSymbol, names);
  UNPROTECT(2);
  return res;
}

SEXP run(SEXP& r_data, SEXP known, SEXP& r_residual, SEXP& r_initial, SEXP r_options) {
  KnownObjects known_objects;
  Model model;
  OPTIONS options;
  DATA data;
  Formula fixed, mixed, permuteL, permuteR, swap, hidden;
  Residual residual;

  etime(1);
  time_now();
  VREG.init();
  fixed_struct.init(known);
  check_interrupt();
  zkOptions(r_options, options);
  stamp(options, "Known structure(s) table: ");
  if (options.debug == 1) print_options(options);

  data.init(r_data);
  *data.mv_ind() = -1e-37;
  if (options.debug == 1) data.print();
  check_interrupt();

  // Absent, it leaves every formula empty; anything but a list is a mistake.
  SEXP terms = r_guard([&] { return Rf_getAttrib(r_data, Rf_install("model.terms")); });
  if (terms != R_NilValue && TYPEOF(terms) != VECSXP) zk_stop("The data's \"model.terms\" attribute is not a list\n");
  const char* names[] = {"fixed", "mixed", "permuteL", "permuteR", "swap", "hidden"};
  Formula* formulas[] = {&fixed, &mixed, &permuteL, &permuteR, &swap, &hidden};
  for (int f = 0; f < 6; f++) {
    SEXP component = elem(terms, names[f]);
    // An environment or a vector would read as an empty formula.
    if (component != R_NilValue && TYPEOF(component) != VECSXP)
      zk_stop("Component \"%s\" of the data's \"model.terms\" attribute is not a list\n", names[f]);
    // R's own length refuses a long vector, raising across the engine's frames.
    if (r_length(component) >= 1) {
      make_formula(*formulas[f], component, r_initial, data, names[f]);
      check_interrupt();
      if (f == 0 && options.verbose) {
        zk_printf("Fixed formula: ");
        time_now();
      }
    }
  }

  make_residual(residual, r_residual, data);
  check_interrupt();

  if (options.debug == 1) {
    zk_printf("DONE FORMULAE\n");
    fixed.print("FIXED", " %5.2f");
    mixed.print("MIXED", " %6.3f");
    permuteL.print("PERMUTE LHS", " %5.2f");
    permuteR.print("PERMUTE RHS", " %5.2f");
    swap.print("SWAP", " %5.2f");
    hidden.print("HIDDEN", " %5.2f");
    residual.print(" %6.4f");
  }
  stamp(options, "Finished formula classes: ");

  zk_work(fixed, mixed, permuteL, permuteR, swap, hidden, residual, data, options, model);

  check_interrupt();
  SEXP res = r_guard([&] { return result_list(model, data, options); });
  // The closing time stamp while the list is protected: console output may
  // allocate when R's output is diverted.
  Protected keep(res);
  zk_printf("Cleaning up: ");
  time_now();
  return res;
}

// One call at a time: a user's function that the engine evaluates (an own()
// variance model) and that called the engine again would empty the
// process-wide tables (the known structures, the model registry) whose
// entries the running call's models borrow.
class OneCall {
public:
  OneCall() {
    if (running_)
      zk_stop("zk_data was called by a user's function while a call of it was running; it runs one call at a "
              "time\n");
    running_ = true;
  }
  ~OneCall() { running_ = false; }
  OneCall(const OneCall&) = delete;
  OneCall& operator=(const OneCall&) = delete;

private:
  static bool running_;
};
bool OneCall::running_ = false;

}  // namespace

extern "C" SEXP zk_data(SEXP r_data, SEXP known, SEXP r_residual, SEXP r_initial, SEXP r_options) {
  return zk_boundary([&]() -> SEXP {
    OneCall only;
    CallThreads threads;
    zk_clear_warnings();
    InterruptScope polling;
    return run(r_data, known, r_residual, r_initial, r_options);
  });
}
