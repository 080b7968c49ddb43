// Lengths, elements and numbers of the caller's R objects, read so that
// nothing R raises on the way can jump over the engine's frames.
//
// Any R object may arrive where a reader expects another: R's LENGTH refuses
// a long vector (2^31 elements or more) and every object that is no vector;
// the element accessors of a deferred (ALTREP) vector allocate or run R code;
// R's coercions warn ("NAs introduced by coercion"), and a warning becomes an
// error under options(warn = 2). So lengths and elements are read under
// r_guard, a length that an int cannot hold is the engine's own error, and
// numbers are converted here, never by R.
#ifndef ZK_RREAD_H
#define ZK_RREAD_H

#include <Rinternals.h>

#include <string>
#include <vector>

// The length of any object, as R's xlength counts it (1 for most objects that
// are no vector).
R_xlen_t r_length(SEXP x);

// r_length as an int; a longer object ends the call with
// "%s has %lld elements, too many\n" (what first).
int r_int_length(SEXP x, const std::string& what);

// An element of a character vector, copied out of R's memory: an element of
// a compact vector is converted alone, and what R made for it is let go
// before the text is read by anyone.
struct RText {
  bool na = false;   // R's NA
  std::string text;  // "NA" for NA
};

// Element i of a character vector.
RText r_string_elt(SEXP s, R_xlen_t i);

// The strings of a character vector; NA reads as "NA".
std::vector<std::string> r_strings(SEXP s);
// The same, after its length: a vector longer than an int can count ends
// the call with "%s has %lld elements, too many\n" (what first) before any
// element is read.
std::vector<std::string> r_strings(SEXP s, const std::string& what);

// The number that element i of a logical, integer, real or character vector
// holds: R's NA as NA_REAL (a NaN that is not NA stays NaN); a text is read
// whole, blanks around it allowed, and the empty text and "NA" are NA. A
// text that is no number, or a vector of another type, ends the call with
// "%s is not a number\n" (what first).
double r_number(SEXP x, R_xlen_t i, const std::string& what);

// r_number as an int, truncated toward zero as R does; NA_INTEGER for a
// missing value (NA or NaN). A value outside the int range ends the call with
// "%s is out of the integer range\n".
int r_integer(SEXP x, R_xlen_t i, const std::string& what);

#endif
