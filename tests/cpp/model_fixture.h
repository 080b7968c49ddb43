// Test support: a Model whose W1, S and allocation come from R variables
// `W`, `S` and `p` (1-based), with every inverse computed densely in R; its
// fixed columns (W2) are a basis of S's null space.
#ifndef ZK_TEST_MODEL_FIXTURE_H
#define ZK_TEST_MODEL_FIXTURE_H

#include "model.h"

#include <Rinternals.h>

#include <string>
#include <vector>

Dense<double> dense_of(SEXP m);
double max_diff(const Dense<double>& a, const Dense<double>& b);

// Two designs for the fixture. Indicator rows (one treatment per unit): 12
// units, 4 treatments, S with the mean projected out, so C is singular; and
// 10 units, 3 treatments, S positive definite.
inline const char* const kIndicatorSingular =
    "N <- 12; W <- diag(4)[rep(1:4, 3), ]; S <- diag(N) - 1/N;"
    "p <- c(3, 1, 4, 12, 5, 9, 2, 6, 11, 8, 7, 10)";
inline const char* const kIndicatorPD =
    "N <- 10; W <- diag(3)[c(1,2,3,1,2,3,1,2,3,1), ];"
    "S <- 0.5^abs(outer(1:N, 1:N, '-')) + diag(N); p <- N:1";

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
