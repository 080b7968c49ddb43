// What the closed-form variance models share: the checks their store()
// runs on the parameters read from R, and the scaling of a correlation
// inverse row into a variance inverse row.
//
// The parameters come straight from the user's initial values, so store()
// refuses, with a message naming the keyword, what would make V^-1 undefined
// or its rows read past the values: too few values, a value that is not a
// finite number, a variance that is not positive, and a correlation outside
// the range in which the matrix is positive definite.
#ifndef ZK_CLOSED_FORM_H
#define ZK_CLOSED_FORM_H

#include "mtx.h"
#include "variance_range.h"
#include "vsp_ops.h"
#include "zkerror.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace closed_form {
using ::append;
using ::check_row;
using ::clear_entries;


inline void need_size(const char* kw, int n) {
  if (n < 1) zk_stop("%s: structure size %d is not positive\n", kw, n);
}

// kind is "correlation" or "variance".
inline void need_at_least(const char* kw, int n, const char* kind, size_t have, int64_t need) {
  if (static_cast<int64_t>(have) < need)
    zk_stop("%s: size %d needs at least %lld %s parameters, %d given\n", kw, n, (long long)need, kind,
            static_cast<int>(have));
}

inline void need_exactly(const char* kw, int n, const char* kind, size_t have, int64_t need) {
  if (static_cast<int64_t>(have) != need)
    zk_stop("%s: size %d needs exactly %lld %s parameters, %d given\n", kw, n, (long long)need, kind,
            static_cast<int>(have));
}

// The first count values of v (positions reported 1-based within their kind).
template <typename T>
void need_finite(const char* kw, const char* kind, const std::vector<T>& v, size_t count) {
  for (size_t k = 0; k < count; k++)
    if (!std::isfinite(static_cast<double>(v[k])))
      zk_stop("%s: %s parameter %d is not a finite number\n", kw, kind, static_cast<int>(k + 1));
}

template <typename T>
void need_nonzero(const char* kw, const std::vector<T>& s, size_t count) {
  for (size_t k = 0; k < count; k++)
    if (s[k] == 0) zk_stop("%s: variance parameter %d is zero, so the variance matrix is singular\n", kw,
                           static_cast<int>(k + 1));
}

// A positive variance within the range whose inverse and products stay
// normal numbers.
template <typename T>
void need_in_range(const char* kw, const std::vector<T>& s, size_t count) {
  for (size_t k = 0; k < count; k++)
    if (!variance_in_range(static_cast<double>(s[k])))
      zk_stop("%s: variance parameter %d is %s, outside the range " ZK_VARIANCE_RANGE " of variances\n", kw,
              static_cast<int>(k + 1), variance_text(static_cast<double>(s[k])).c_str());
}

// A variance is positive: zero leaves V singular, a negative value gives a V
// that is no variance matrix.
template <typename T>
void need_variances(const char* kw, const std::vector<T>& s, size_t count) {
  need_nonzero(kw, s, count);
  for (size_t k = 0; k < count; k++)
    if (s[k] < 0)
      zk_stop("%s: variance parameter %d is %g; variances must be positive\n", kw, static_cast<int>(k + 1),
              static_cast<double>(s[k]));
  need_in_range(kw, s, count);
}

// One variance per level enters through sqrt(s_i s_j).
template <typename T>
void need_positive(const char* kw, const std::vector<T>& s, size_t count) {
  for (size_t k = 0; k < count; k++)
    if (!(s[k] > 0))
      zk_stop("%s: variance parameter %d is %g; variances must be positive\n", kw, static_cast<int>(k + 1),
              static_cast<double>(s[k]));
  need_in_range(kw, s, count);
}

inline void singular_correlation(const char* kw, double rho, int n) {
  zk_stop("%s: correlation %g makes the matrix of size %d singular\n", kw, rho, n);
}

// A correlation matrix of size n > 1 is positive definite only for rho in
// (lower, 1); at size 1 the correlation plays no part.
inline void need_correlation(const char* kw, double rho, int n, double lower) {
  if (n > 1 && !(rho > lower && rho < 1))
    zk_stop("%s: correlation %g lies outside (%g, 1) for size %d\n", kw, rho, lower, n);
}

// Common variance: every value times x = 1/s_0.
template <typename T>
void scale_common(Vsp<T>& row, T s0) {
  const T x = 1 / s0;
  for (T& v : row.val) v *= x;
}

// f_k = 1/sqrt(s_i s_k) for k < count.
template <typename T>
std::vector<T> level_factors(const std::vector<T>& s, int i, size_t count) {
  std::vector<T> f(count);
  for (size_t k = 0; k < count; k++) f[k] = 1 / std::sqrt(s[i] * s[k]);
  return f;
}

// The value at index j times f_j.
template <typename T>
void scale_levels(Vsp<T>& row, const std::vector<T>& f) {
  for (size_t e = 0; e < row.idx.size(); e++) row.val[e] *= f[row.idx[e]];
}

}  // namespace closed_form

#endif
