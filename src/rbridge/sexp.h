// Access to components of R lists. Results stay owned by R and unprotected.
#ifndef ZK_SEXP_H
#define ZK_SEXP_H

#include <Rinternals.h>

#include <string>

// First component named `name`; R's NULL when there is none.
SEXP elem(SEXP list, std::string name);
// Component at 0-based position i.
SEXP ielem(SEXP list, int i);

#endif
