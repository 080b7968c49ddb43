#include "sexp.h"
#include "rguard.h"
#include "zkerror.h"

#include <cstring>

SEXP elem(SEXP list, std::string name) {
  if (list == R_NilValue) return R_NilValue;
  if (TYPEOF(list) != VECSXP) zk_stop("elem: not a list (looking for %s)\n", name.c_str());
  R_xlen_t n = XLENGTH(list);
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  // Said by what was looked for: the caller's own message, where it has one,
  // names the list; this one at least tells which component was wanted.
  if (n > 0 && (names == R_NilValue || XLENGTH(names) == 0))
    zk_stop("A list without names was searched for its component \"%s\"; its components must be named\n",
            name.c_str());
  if (n > 0 && (TYPEOF(names) != STRSXP || XLENGTH(names) < n))
    zk_stop("A list whose names are not one text per component was searched for its component \"%s\"\n",
            name.c_str());
  // Deferred (ALTREP) names make their strings on access, which allocates.
  const char* wanted = name.c_str();
  R_xlen_t found = -1;
  r_guard([&found, names, n, wanted]() -> SEXP {
    for (R_xlen_t i = 0; i < n && found < 0; i++) {
      SEXP nm = STRING_ELT(names, i);
      if (nm != NA_STRING && std::strcmp(CHAR(nm), wanted) == 0) found = i;
    }
    return R_NilValue;
  });
  return found < 0 ? R_NilValue : VECTOR_ELT(list, found);
}

SEXP ielem(SEXP list, int i) {
  if (TYPEOF(list) != VECSXP) zk_stop("ielem: not a list\n");
  if (i < 0 || i >= XLENGTH(list))
    zk_stop("ielem: index %d outside a list of length %lld\n", i, (long long)XLENGTH(list));
  return VECTOR_ELT(list, i);
}
