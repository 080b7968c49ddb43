#include "rread.h"

#include "rguard.h"
#include "zkerror.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

R_xlen_t r_length(SEXP x) {
  R_xlen_t n = 0;
  r_guard([&n, x]() -> SEXP {
    n = Rf_xlength(x);
    return R_NilValue;
  });
  return n;
}

int r_int_length(SEXP x, const std::string& what) {
  const R_xlen_t n = r_length(x);
  if (n > INT_MAX) zk_stop("%s has %lld elements, too many\n", what.c_str(), static_cast<long long>(n));
  return static_cast<int>(n);
}

RText r_string_elt(SEXP s, R_xlen_t i) {
  RText out;
  r_guard([&out, s, i]() -> SEXP {
    // R makes a compact string vector (a deferred conversion such as
    // as.character(seq_len(2^31))) whole on the first access to any one
    // element: 16 GB for a name. R's subsetting converts the element alone.
    SEXP e = NA_STRING;
    int held = 0;
    if (ALTREP(s) && XLENGTH(s) > 1 && DATAPTR_OR_NULL(s) == nullptr) {
      SEXP at = PROTECT(Rf_ScalarReal(static_cast<double>(i) + 1.0));
      SEXP call = PROTECT(Rf_lang3(R_BracketSymbol, s, at));
      SEXP one = PROTECT(Rf_eval(call, R_BaseEnv));
      held = 3;
      if (TYPEOF(one) == STRSXP && XLENGTH(one) == 1) e = STRING_ELT(one, 0);
    } else {
      e = STRING_ELT(s, i);
    }
    // Copied while the subset that holds it is still protected.
    out.na = e == NA_STRING;
    out.text = out.na ? "NA" : CHAR(e);
    UNPROTECT(held);
    return R_NilValue;
  });
  return out;
}

std::vector<std::string> r_strings(SEXP s, const std::string& what) {
  r_int_length(s, what);
  return r_strings(s);
}

std::vector<std::string> r_strings(SEXP s) {
  std::vector<const char*> texts(static_cast<size_t>(r_length(s)));
  r_guard([&texts, s]() -> SEXP {
    for (size_t i = 0; i < texts.size(); i++) texts[i] = CHAR(STRING_ELT(s, static_cast<R_xlen_t>(i)));
    return R_NilValue;
  });
  return std::vector<std::string>(texts.begin(), texts.end());
}

namespace {

// A text as R reads a number from it, without R's warning: NA for "NA" and
// for nothing but blanks; false when it holds anything else than one number.
bool text_number(const char* s, double& v) {
  while (std::isspace(static_cast<unsigned char>(*s))) s++;
  size_t len = std::strlen(s);
  while (len > 0 && std::isspace(static_cast<unsigned char>(s[len - 1]))) len--;
  const std::string t(s, len);
  if (t.empty() || t == "NA") {
    v = NA_REAL;
    return true;
  }
  char* end = nullptr;
  v = std::strtod(t.c_str(), &end);
  return end == t.c_str() + t.size();
}

}  // namespace

double r_number(SEXP x, R_xlen_t i, const std::string& what) {
  const int type = TYPEOF(x);
  if (type != LGLSXP && type != INTSXP && type != REALSXP && type != STRSXP)
    zk_stop("%s is not a number\n", what.c_str());
  if (i < 0 || i >= r_length(x)) zk_stop("%s has no element %lld\n", what.c_str(), static_cast<long long>(i + 1));
  double v = NA_REAL;
  SEXP text = R_NilValue;
  r_guard([&v, &text, x, i, type]() -> SEXP {
    switch (type) {
      case LGLSXP: {
        const int b = LOGICAL_ELT(x, i);
        v = b == NA_LOGICAL ? NA_REAL : b;
        break;
      }
      case INTSXP: {
        const int k = INTEGER_ELT(x, i);
        v = k == NA_INTEGER ? NA_REAL : k;
        break;
      }
      case REALSXP:
        v = REAL_ELT(x, i);
        break;
      default:
        text = STRING_ELT(x, i);
        break;
    }
    return R_NilValue;
  });
  if (type != STRSXP || text == NA_STRING) return v;
  if (!text_number(CHAR(text), v)) zk_stop("%s is not a number\n", what.c_str());
  return v;
}

int r_integer(SEXP x, R_xlen_t i, const std::string& what) {
  const double v = r_number(x, i, what);
  if (std::isnan(v)) return NA_INTEGER;
  // NA_INTEGER is INT_MIN: the range ends one above it.
  if (!(v > INT_MIN && v < INT_MAX + 1.0)) zk_stop("%s is out of the integer range\n", what.c_str());
  return static_cast<int>(v);
}
