#include "zkown.h"

#include "rconvert.h"
#include "rguard.h"
#include "rread.h"
#include "variance_range.h"
#include "zkerror.h"

#include <climits>
#include <cstdint>
#include <cmath>
#include <memory>

namespace {

// Pops what it protected when the scope ends, by return or by exception. An
// R jump caught by r_guard leaves R's protection stack as it was when the
// guard was entered, so these entries are still there to pop.
class ProtectScope {
public:
  ProtectScope() = default;
  ProtectScope(const ProtectScope&) = delete;
  ProtectScope& operator=(const ProtectScope&) = delete;
  ~ProtectScope() {
    if (count > 0) UNPROTECT(count);
  }
  SEXP operator()(SEXP x) {
    PROTECT(x);
    count++;
    return x;
  }

private:
  int count = 0;
};

// The function a call of name would reach from the global environment: the
// first binding along the global environment and its enclosures whose value
// is a function, promises forced on the way. Other bindings of the name are
// passed over. R_NilValue when there is none. Runs under r_guard: forcing a
// promise or an active binding runs R code.
SEXP lookup_function(const char* name) {
  SEXP sym = Rf_install(name);
  for (SEXP rho = R_GlobalEnv; rho != R_EmptyEnv; rho = ENCLOS(rho)) {
    SEXP v = Rf_findVarInFrame(rho, sym);
    if (v == R_UnboundValue) continue;
    if (TYPEOF(v) == PROMSXP) {
      PROTECT(v);
      v = Rf_eval(v, rho);
      UNPROTECT(1);
    }
    if (Rf_isFunction(v)) return v;
  }
  return R_NilValue;
}

// The result's "INVERSE" as R coerces its first value to an integer; 1 when
// the attribute is absent. A value that is not a number (another type, no
// value, missing, or out of integer range) would silently decide whether the
// matrix is inverted, so it ends the call.
int inverse_flag(SEXP res, const std::string& fname) {
  SEXP a = r_guard([res] { return Rf_getAttrib(res, Rf_install("INVERSE")); });
  if (a == R_NilValue) return 1;
  const int type = TYPEOF(a);
  // One flag: of several, which one was meant is anybody's guess.
  const R_xlen_t len = r_length(a);
  if (len != 1)
    zk_stop("Attribute INVERSE of the result of function %s has %lld values; it takes one (1: the result is V, "
            "another number: it is V^-1)\n",
            fname.c_str(), static_cast<long long>(len));
  int v = NA_INTEGER;
  if ((type == LGLSXP || type == INTSXP || type == REALSXP) && XLENGTH(a) > 0) {
    r_guard([&v, a, type]() -> SEXP {
      if (type == REALSXP) {
        const double d = REAL_ELT(a, 0);
        if (std::isfinite(d) && d > INT_MIN && d < INT_MAX + 1.0) v = static_cast<int>(d);
      } else {
        v = type == INTSXP ? INTEGER_ELT(a, 0) : LOGICAL_ELT(a, 0);
      }
      return R_NilValue;
    });
  }
  if (v == NA_INTEGER) zk_stop("Attribute INVERSE of the result of function %s is not a number\n", fname.c_str());
  return v;
}

// What the function returns, V or V^-1, holds variances or their inverses
// on its diagonal: they keep to the range of every other variance parameter,
// outside which the inverse and the products made of it leave the normal
// doubles. A sparse row that stores no diagonal element has 0 there.
void require_variance_diagonal(const Mtx<double>& m) {
  for (int i = 0; i < m.nrow; i++) {
    double v = 0;
    if (auto* d = dynamic_cast<const Dsym<double>*>(&m)) {
      v = d->packed[Dsym<double>::index(i, i)];
    } else if (auto* s = dynamic_cast<const Ssym<double>*>(&m)) {
      for (int k = s->rowptr[i]; k < s->rowptr[i + 1]; k++)
        if (s->colind[k] == i) v = s->vals[k];
    }
    if (!variance_in_range(v))
      zk_stop("diagonal element %d of its result is %s, outside the range " ZK_VARIANCE_RANGE " of variances\n",
              i + 1, variance_text(v).c_str());
  }
}

// The order the result stands for, from its dimensions (a matrix), its length
// (a packed vector) or its last row number (a triplet table), compared with
// the structure's before anything reads its values: a compact (ALTREP)
// matrix of another order would be made whole, gigabytes, only to be
// refused.
void require_order(SEXP res, RForm form, int order, const std::string& fname) {
  int64_t got = -1;
  SEXP dim = Rf_getAttrib(res, R_DimSymbol);
  if (form == RForm::square && TYPEOF(dim) == INTSXP && XLENGTH(dim) == 2) {
    r_guard([&got, dim]() -> SEXP {
      got = INTEGER_ELT(dim, 0);
      return R_NilValue;
    });
  } else {
    got = shape_order(res, form);
  }
  if (got >= 0 && got != order)
    zk_stop("Function %s returned a matrix of order %lld for a structure of order %d\n", fname.c_str(),
            static_cast<long long>(got), order);
}

}  // namespace

SEXP foo(SEXP fun, SEXP arg) {
  return r_guard([fun, arg]() -> SEXP {
    SEXP call = PROTECT(Rf_lang2(fun, arg));
    SET_TAG(CDR(call), Rf_install("order"));
    SEXP value = Rf_eval(call, R_GlobalEnv);
    UNPROTECT(1);
    return value;
  });
}

Mtx<double>* zkown(int order, std::string& fname, int& inverse) {
  ProtectScope protect;
  // No symbol has an empty name; R would refuse to make one.
  SEXP fun = fname.empty() ? R_NilValue : protect(r_guard([&fname] { return lookup_function(fname.c_str()); }));
  if (fun == R_NilValue) zk_stop("No definition for function %s.\n", fname.c_str());
  SEXP x = protect(r_guard([order] { return Rf_ScalarInteger(order); }));
  SEXP res = protect(foo(fun, x));
  inverse = inverse_flag(res, fname);

  // Read as it is, so that its diagonal is checked before an inversion.
  const RForm form = matrix_form(res);
  if (form == RForm::none) zk_stop("its result is a data frame; return " ZK_READABLE_FORMS "\n");
  require_order(res, form, order, fname);
  std::unique_ptr<Mtx<double>> m;
  std::unique_ptr<Dsym<double>> d;
  switch (form) {
    case RForm::square:
      d.reset(dense2dense(res, 0));
      break;
    case RForm::packed:
      d.reset(vec2dense(res, 0));
      break;
    case RForm::triplet:
      m.reset(tri2sparse<Ssym<double>>(res));
      break;
    case RForm::none:
      break;
  }
  if (d) {
    require_variance_diagonal(*d);
    if (inverse == 1) d->invert();
    return d.release();
  }
  require_variance_diagonal(*m);
  return m.release();
}
