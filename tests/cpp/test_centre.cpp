#include "members.h"
#include "model.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// A sparse matrix of n rows from dense columns; a NaN leaves the row out.
Scsc<double> sparse(int n, const std::vector<std::vector<double>>& cols) {
  Cooll<double> A;
  A.nrow = n;
  A.ncol = static_cast<int>(cols.size());
  for (int j = 0; j < A.ncol; j++)
    for (int r = 0; r < n; r++)
      if (cols[j][r] == cols[j][r]) A.entries.push_back({r, j, cols[j][r]});
  Scsc<double> W;
  W.list2scsc(A);
  return W;
}

std::vector<double> column(const Scsc<double>& W, int j) {
  return std::vector<double>(W.vals.begin() + W.colptr[j], W.vals.begin() + W.colptr[j + 1]);
}

const double kNone = std::numeric_limits<double>::quiet_NaN();
const std::vector<double> kU = {0.25, -1.5, 0.75, 2.0, -0.5, 1.0};
const std::vector<double> kTrt1 = {1, kNone, 1, kNone, 1, kNone};
const std::vector<double> kTrt2 = {kNone, 1, kNone, 1, kNone, 1};

std::vector<double> plus(double offset, const std::vector<double>& u) {
  std::vector<double> v(u);
  for (double& x : v) x += offset;
  return v;
}

// W1: two treatments and a searched covariate; W2: the given fixed columns
// with their terms.
Model model_with(const std::vector<std::vector<double>>& w2, const std::vector<std::array<int, 2>>& terms) {
  Model m;
  m.W1 = sparse(6, {kTrt1, kTrt2, plus(1e8, kU)});
  m.W1rows.csc2csr(m.W1);
  m.W2 = sparse(6, w2);
  m.fixed_terms = terms;
  return m;
}

}  // namespace

// Where a fixed term sums to a constant, every covariate column (an entry
// in every row, not all equal) loses its mean and nothing else changes;
// otherwise nothing is centred.
TEST(CentreCovariates, CentresCovariatesOnlyWhereTheFixedColumnsHoldTheMean) {
  const std::vector<double> ones(6, 1.0), z = plus(5e7, kU);
  struct Case {
    const char* name;
    std::vector<std::vector<double>> w2;
    std::vector<std::array<int, 2>> terms;
    bool centred;
  };
  const std::vector<Case> cases = {
      {"intercept", {ones, z}, {{0, 1}, {1, 2}}, true},
      {"factor of two levels", {kTrt1, kTrt2, z}, {{0, 2}, {2, 3}}, true},
      {"constant 3", {plus(3.0, std::vector<double>(6, 0.0)), z}, {{0, 1}, {1, 2}}, true},
      {"no mean", {z}, {{0, 1}}, false},
      {"a level without its partner", {kTrt1, z}, {{0, 1}, {1, 2}}, false},
  };
  Formula mixed;
  for (const Case& c : cases) {
    Model m = model_with(c.w2, c.terms);
    const Scsc<double> W1 = m.W1, W2 = m.W2;
    EXPECT_EQ(m.centre_covariates(mixed, true), c.centred ? 2 : 0) << c.name;
    const int zc = static_cast<int>(c.w2.size()) - 1;
    if (!c.centred) {
      EXPECT_EQ(m.W1.vals, W1.vals) << c.name;
      EXPECT_EQ(m.W2.vals, W2.vals) << c.name;
      EXPECT_TRUE(m.W1_request.colptr.empty()) << c.name;
      continue;
    }
    // One constant comes off every row, exactly, and leaves a mean below
    // the offset's rounding (u has mean 1/3, which no offset holds).
    const std::vector<double> w1z = column(m.W1, 2), w2z = column(m.W2, zc);
    double s1 = 0.0, s2 = 0.0;
    for (int r = 0; r < 6; r++) {
      EXPECT_EQ(w1z[r] - w1z[0], kU[r] - kU[0]) << c.name;
      EXPECT_EQ(w2z[r] - w2z[0], kU[r] - kU[0]) << c.name;
      s1 += w1z[r];
      s2 += w2z[r];
    }
    EXPECT_LE(std::fabs(s1), 6 * 1.5e-8) << c.name;
    EXPECT_LE(std::fabs(s2), 6 * 1.5e-8) << c.name;
    EXPECT_EQ(column(m.W1, 0), column(W1, 0)) << c.name;
    for (int j = 0; j < zc; j++) EXPECT_EQ(column(m.W2, j), column(W2, j)) << c.name;
    // The request's matrices are kept for the result, and the interchanges
    // read the centred rows.
    EXPECT_EQ(m.request_W1().vals, W1.vals) << c.name;
    EXPECT_EQ(m.request_W2().vals, W2.vals) << c.name;
    for (int r = 0; r < 6; r++) EXPECT_EQ(m.W1rows.vals[m.W1rows.rowptr[r + 1] - 1], w1z[r]) << c.name;
  }
}

// A column with a row left out is not a covariate (centring would fill it),
// and without keep_request no copy is kept.
TEST(CentreCovariates, LeavesPartialColumnsAndKeepsNoCopyUnlessAsked) {
  const std::vector<double> ones(6, 1.0);
  std::vector<double> partial = plus(1e8, kU);
  partial[3] = kNone;
  Model m = model_with({ones, partial}, {{0, 1}, {1, 2}});
  const Scsc<double> W2 = m.W2;
  EXPECT_EQ(m.centre_covariates(Formula(), false), 1);
  EXPECT_EQ(m.W2.vals, W2.vals);
  EXPECT_TRUE(m.W1_request.colptr.empty());
  EXPECT_TRUE(m.W2_request.colptr.empty());
}
