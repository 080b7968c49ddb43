// Test support: formulas built directly, as the formula reader would make
// them, without going through R's description of a model.
#ifndef ZK_TEST_FORMULA_BUILDER_H
#define ZK_TEST_FORMULA_BUILDER_H

#include "data.h"
#include "members.h"

#include <string>
#include <utility>
#include <vector>

// An id factor of `levels` levels read from data column `col`.
FAC_INFO id_factor(const DATA& data, const std::string& col, int levels);

// A term's label and its factors.
using TermSpec = std::pair<std::string, std::vector<FAC_INFO>>;

// Appends a group of the given terms, without variance models.
void add_group(Formula& F, const std::vector<TermSpec>& terms);
// Appends a one-term group.
void add_term(Formula& F, const std::string& label, const std::vector<FAC_INFO>& factors);

#endif
