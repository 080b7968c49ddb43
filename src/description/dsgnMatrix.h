// Assembly of a formula's sparse design matrix from the data, record by
// record: one row per record, one column per effect (Formula::dsgnMatrix,
// declared with the formula classes), and its two companions for one record
// and one term: axb for an interaction, xpr for an xpr() term.
//
// Level codes of factors are 1-based. A code that cannot name one of the
// factor's columns (missing, not a whole number, outside 1..levels) ends the
// call, naming the factor and the 1-based record, as soon as it would place
// an entry; a record that places nothing through the factor (an at() that
// does not match, a zero product) is not refused.
#ifndef ZK_DSGNMATRIX_H
#define ZK_DSGNMATRIX_H

#include "cooll.h"
#include "factors.h"
#include "members.h"

#include <vector>

// Appends the entries of one interaction term (two or more factors) of
// record r to out; c0 is the term's first column.
void axb(Formula& F2, Cooll<double>& out, std::vector<FAC_INFO>& factors, std::vector<double>& rec, int r,
         int c0);

// Appends the non-zero values of one xpr() term of record r to out, at
// columns c0 .. c0 + levels - 1. Operand names are single-factor terms of F2.
// Returns the number of entries appended.
int xpr(Formula& F2, FAC_INFO& factor, std::vector<double>& rec, int r, int c0, std::vector<TRIPLET>& out);

// The values of an xpr() term for record r, one per column of the term.
std::vector<double> xpr_values(Formula& F2, const FAC_INFO& factor, const std::vector<double>& rec, int r);

#endif
