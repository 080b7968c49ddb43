/*
 * Tests Vsp::kprod against a dense Kronecker product built here by expanding each factor and
 * multiplying out, with the later factor varying fastest. It also tests origin shifting and the
 * order triplet_compare gives. Each kprod case also checks that the result's indices are sorted
 * and distinct.
 */
#include "mtx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {
Vsp<double> vec(int len, std::vector<int> idx, std::vector<double> val) {
  Vsp<double> v(len);
  v.idx = idx;
  v.val = val;
  return v;
}

// Dense Kronecker product of dense expansions, for comparison.
std::vector<double> dense(const Vsp<double>& v) {
  std::vector<double> d(v.len, 0.0);
  for (size_t k = 0; k < v.idx.size(); k++) d[v.idx[k]] += v.val[k];
  return d;
}
std::vector<double> dense_kron(const std::vector<Vsp<double>>& vs) {
  // Starting from {1.0} makes an empty factor list give the one-element vector [1], as kprod must.
  std::vector<double> out{1.0};
  for (const auto& v : vs) {
    std::vector<double> d = dense(v), next;
    // Element a of the earlier result and b of the factor land at a*len+b.
    for (double a : out)
      for (double b : d) next.push_back(a * b);
    out = next;
  }
  return out;
}
}  // namespace

TEST(Vsp, KprodMatchesDenseKronecker) {
  std::vector<std::vector<Vsp<double>>> cases = {
      {vec(2, {0}, {2.0}), vec(3, {1, 2}, {5.0, 7.0})},
      {vec(2, {1}, {3.0}), vec(3, {0, 2}, {2.0, -1.0}), vec(4, {0, 1, 3}, {1.5, 2.0, 4.0})},
      {vec(2, {0, 1}, {1.0, 2.0}), vec(3, {}, {}), vec(2, {1}, {1.0})},
      {vec(4, {0, 3}, {1.0, 2.0})},
      {vec(2, {0, 1}, {1.0, 2.0}), vec(3, {}, {})},
  };
  for (auto& factors : cases) {
    Vsp<double> p;
    p.kprod(factors);
    EXPECT_EQ(dense(p), dense_kron(factors));
    EXPECT_TRUE(std::is_sorted(p.idx.begin(), p.idx.end()));
    EXPECT_EQ(std::set<int>(p.idx.begin(), p.idx.end()).size(), p.idx.size());
  }
  Vsp<double> ex;
  std::vector<Vsp<double>> f2 = cases[0];
  ex.kprod(f2);
  // Lengths 2 and 3 give 6; index 0 with indices 1 and 2 gives 0*3+1=1 and 0*3+2=2, values 2*5=10
  // and 2*7=14.
  EXPECT_EQ(ex.len, 6);
  EXPECT_EQ(ex.idx, (std::vector<int>{1, 2}));
  EXPECT_EQ(ex.val, (std::vector<double>{10.0, 14.0}));
}

TEST(Vsp, KprodOfNoFactorsIsOne) {
  std::vector<Vsp<double>> none;
  Vsp<double> p;
  p.kprod(none);
  EXPECT_EQ(p.len, 1);
  EXPECT_EQ(p.idx, (std::vector<int>{0}));
  EXPECT_EQ(p.val, (std::vector<double>{1.0}));
}

TEST(Vsp, KprodRejectsLengthsBeyondIntRange) {
  // The product length 70000*70000 = 4.9e9 exceeds the int range, so kprod must throw.
  std::vector<Vsp<double>> big = {vec(70000, {0}, {1.0}), vec(70000, {0}, {1.0})};
  Vsp<double> p;
  EXPECT_THROW(p.kprod(big), ZkError);
}

TEST(Vsp, Origin) {
  Vsp<double> v = vec(5, {0, 3}, {1.0, 2.0});
  v.origin(0);
  EXPECT_EQ(v.idx, (std::vector<int>{0, 3}));
  v.origin(4);
  // origin adds its offset to every index and leaves len alone, so indices may pass len.
  EXPECT_EQ(v.idx, (std::vector<int>{4, 7}));
  EXPECT_EQ(v.len, 5);
  Vsp<double> empty(3);
  empty.origin(2);
  EXPECT_TRUE(empty.idx.empty());
}

TEST(Triplets, SortByColumnThenRow) {
  // Read as row, column, value: (0,0), then (1,0), then (0,1).
  std::vector<TRIPLET> t = {{0, 1, 1.0}, {1, 0, 2.0}, {0, 0, 3.0}};
  std::sort(t.begin(), t.end(), triplet_compare);
  EXPECT_EQ(t[0].val, 3.0);
  EXPECT_EQ(t[1].val, 2.0);
  EXPECT_EQ(t[2].val, 1.0);
}
