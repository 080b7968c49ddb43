// The range of a variance parameter. The models divide by a variance, take
// square roots of products of two (one variance per level), and a structure's
// rows multiply a scale into its components' inverse rows: within this range
// all of that stays a normal double, and so does what the mixed-model matrix,
// its Schur complement and the information matrix make of it. A subnormal
// variance has no finite inverse; one near the largest double has an inverse
// that vanishes in the first product.
#ifndef ZK_VARIANCE_RANGE_H
#define ZK_VARIANCE_RANGE_H

#include <string>

constexpr double kVarianceLow = 1e-150;
constexpr double kVarianceHigh = 1e150;
// The range as the messages state it.
#define ZK_VARIANCE_RANGE "[1e-150, 1e150]"

inline bool variance_in_range(double v) { return v >= kVarianceLow && v <= kVarianceHigh; }

// v as the messages print it: in %g's six digits when they give v back, else
// in as many more as do, so that a value just outside the range never reads
// as the bound itself.
std::string variance_text(double v);

#endif
