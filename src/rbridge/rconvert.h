// R objects that carry a symmetric matrix, and their conversion into engine
// matrices. Three shapes reach the engine from R: a triplet table (a real
// matrix of 3 columns: 1-based row, 1-based column, value of the lower
// triangle), a square real matrix, and a real vector holding the lower
// triangle packed by rows. The shape tests look at class and dimensions
// (matrix_form also at the nine numbers of a 3 x 3 matrix); the converters
// check the numbers they read and raise on anything they cannot turn into
// the matrix the object stands for.
#ifndef ZK_RCONVERT_H
#define ZK_RCONVERT_H

#include "dsym.h"
#include "scsr.h"
#include "ssym.h"

#include <Rinternals.h>

#include <cstdint>
#include <string>
#include <vector>

// The "class" attribute's strings; without one, "matrix" or "array" from the
// "dim" attribute, else a name for the R type ("name", "function", "lang",
// "numeric", "unknown").
std::vector<std::string> getRclass(SEXP x);
bool is_df(SEXP x);
// A "matrix" of exactly 3 columns. A 3 x 3 matrix is also square: the caller's
// order of tests decides how it is read.
bool is_triplet(SEXP x);
// A square "matrix".
bool is_dense(SEXP x);
// Neither a data frame, nor square, nor a 3-column matrix.
bool is_vector(SEXP x);
bool is_ginv(SEXP x);

// A square matrix is read when it is symmetric within this tolerance,
// relative to its largest magnitude: an inverse computed in R is rarely
// symmetric to the last bit, a matrix mistyped or meant otherwise is far
// from it.
constexpr double kSymmetryTol = 1e-8;
#define ZK_SYMMETRY_TOL "1e-8"

// Which converter reads x. A matrix of 3 columns and another number of rows
// is a triplet table, which its converter checks; a square matrix of another
// order than 3 is a square matrix, which its converter checks for symmetry.
// A 3 x 3 matrix could be either: it is a square matrix when symmetric
// within kSymmetryTol (no valid triplet table is), a triplet table when its
// first two columns hold row and column numbers of a lower triangle (whole
// numbers, 1 <= column <= row <= the last row), and otherwise a square matrix,
// refused as not symmetric. An object that is none of these, nor a data
// frame, is a packed vector.
enum class RForm { triplet, square, packed, none };
// The forms a converter reads, for a refusal of an object in none of them
// (a data frame).
#define ZK_READABLE_FORMS \
  "a numeric matrix (as.matrix() of the frame), a triplet table (a numeric matrix of 3 columns) or a packed lower " \
  "triangle (a numeric vector)"
RForm matrix_form(SEXP x);

// Why a 3 x 3 matrix was read in form, for a message that refuses what was
// read; empty for any other object, whose form its shape alone decides.
std::string reading_of(SEXP x, RForm form);

// The order the converter of form would give x, read from its dimensions,
// its length or the last row of a triplet table, without reading its values
// or taking memory of that order; -1 where these leave the order open or the
// converter would refuse x before reaching one.
int64_t shape_order(SEXP x, RForm form);

// Converters: each returns a new matrix that the caller owns. Only inv == 1
// requests the inverse.

// M is Ssym<double> (the lower triangle as given; the table must be sorted by
// row with every row present) or Scsr<double> (the full symmetric matrix).
template <typename M>
M* tri2sparse(SEXP x);
template <>
Ssym<double>* tri2sparse<Ssym<double>>(SEXP x);
template <>
Scsr<double>* tri2sparse<Scsr<double>>(SEXP x);

// The inverse of the matrix a triplet table gives; unnamed positions are 0.
Dsym<double>* tri2dense(SEXP x);
// The lower triangle of a square matrix of finite numbers that is symmetric
// within kSymmetryTol; a matrix that is not is refused, naming its largest
// asymmetry and where it lies.
Dsym<double>* dense2dense(SEXP x, int inv);
// A lower triangle packed by rows; its length must be n(n+1)/2.
Dsym<double>* vec2dense(SEXP x, int inv);

#endif
