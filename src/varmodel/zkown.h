// The call-out behind `own` structures: the user's R function, named in the
// model, is called with the structure's order and its result (a square
// matrix, a packed lower triangle or a triplet table) becomes an engine
// matrix. Every step that can fail on R's side runs under r_guard, so an R
// error or interrupt inside the user's code arrives as RJump and the engine's
// objects are released on the way out.
#ifndef ZK_ZKOWN_H
#define ZK_ZKOWN_H

#include "mtx.h"

#include <Rinternals.h>

#include <string>

// The value of fun(order = arg), evaluated in R's global environment. The
// value is not protected: the caller protects it before allocating.
SEXP foo(SEXP fun, SEXP arg);

// A new matrix, owned by the caller, from the R function named fname called
// with order = order (an R integer). inverse receives the result's attribute
// "INVERSE" as an integer, 1 when it is absent; a square or packed result is
// inverted when it is 1, a triplet table never. The result's diagonal, as
// returned, must lie in the range of variances (variance_range.h).
Mtx<double>* zkown(int order, std::string& fname, int& inverse);

#endif
