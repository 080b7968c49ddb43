// Reading one model formula from its R description into a Formula: one
// Factor per factor of every term, one Term per term label (after at()
// labels are expanded into one label per level), and the terms grouped into
// structure groups, each completed with its variance models.
//
// Only consecutive labels of the same str() group share a group; every plain
// term stands in a group of its own. Everything here runs on R's thread; a
// failure ends the call and releases what was built so far.
#ifndef ZK_R_FORMULA_H
#define ZK_R_FORMULA_H

#include "data.h"
#include "factors.h"
#include "members.h"
#include "zkerror.h"

#include <Rinternals.h>

#include <string>
#include <vector>

// Fills the empty `formula` from the formula object ("Vars", "Terms.obj" and,
// for a random formula, the "random" attribute), the initial-values list and
// the data table, which must already be read. name, when given, names the
// formula in the messages about a factor the "Vars" list does not describe.
void make_formula(Formula& formula, SEXP& formula_object, SEXP& initial_values, DATA& data,
                  const std::string& name = std::string());

// A factor of a term that the "Vars" list does not describe, or describes
// with a function that is not known: its message names the factor, and the
// formula reader puts the formula and the term in front.
class FactorError : public ZkError {
public:
  using ZkError::ZkError;
};

// A new factor for the factor name `name` of a term: described by the "Vars"
// element of that name or, failing that, by the element named alt_name (the
// label's at() factor, whose levels the expanded labels name).
Factor* factor_info(SEXP& vars, std::string& name, DATA& data, std::string& alt_name);
// The same, keeping what it reads of an at() element in `at` for the next
// level of the same element.
struct AtLevels;
Factor* factor_info(SEXP& vars, std::string& name, DATA& data, std::string& alt_name, AtLevels& at);

// The labels that `label` stands for: one per level of its first at()
// factor, or the label itself. at_name becomes the name of that factor, or
// empty when the label has none.
std::vector<std::string> expandAt(SEXP& vars, std::string label, std::string& at_name);

#endif
