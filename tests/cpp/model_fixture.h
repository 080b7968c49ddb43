// Test support: a Model whose W1, S and allocation come from R variables
// `W`, `S` and `p` (1-based), with every inverse computed densely in R.
#ifndef ZK_TEST_MODEL_FIXTURE_H
#define ZK_TEST_MODEL_FIXTURE_H

#include "model.h"

#include <Rinternals.h>

#include <string>
#include <vector>

Dense<double> dense_of(SEXP m);
double max_diff(const Dense<double>& a, const Dense<double>& b);

struct Fixture {
  Model model;
  // Runs `setup` in R, then builds W1 (with W1rows and dup_code), S, perm,
  // Cinv (neqA = `neqA`, or all columns when 0; rank from R), and a
  // legal-interchange table allowing every pair.
  explicit Fixture(const std::string& setup, int neqA = 0);
  // Moore-Penrose inverse of X'SX, X the rows of W under alloc (0-based).
  Dense<double> inverse_for(const std::vector<int>& alloc) const;
  int neqA;
};

#endif
