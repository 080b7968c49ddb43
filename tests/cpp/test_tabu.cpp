#include "SpookyV2.h"
#include "tabu.h"

#include <gtest/gtest.h>

TEST(Tabu, LookupsFollowTheRecordedLoop) {
  TabuMap map;
  EXPECT_EQ(is_tabu(map, 42, 5), 0);  // absent
  make_tabu(map, 42, 7);
  EXPECT_EQ(is_tabu(map, 42, 8), 1);  // recorded loop below: tabu, kept
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(is_tabu(map, 42, 7), 0);  // recorded loop reached: forgotten
  EXPECT_EQ(map.size(), 0u);
  make_tabu(map, 9, 1);
  make_tabu(map, 9, 20);  // overwrite
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(is_tabu(map, 9, 21), 1);
}

TEST(Tabu, TenureFormula) {
  struct Case {
    int it;
    double u, tol, base;
    int expected;
  };
  const Case cases[] = {
      {0, 0.0, 0.0, 10, 10},   // no spread: exactly the base tenure
      {3, 0.99, 0.0, 10, 13},
      {5, 0.0, 0.5, 10, 10},   // lo = 0.5: 5 + 5
      {5, 0.999, 0.5, 10, 19},  // near hi = 1.5: 5 + (int)14.99
      {2, 0.5, 0.2, 7, 9},     // 2 + (int)7.0
      {0, 0.25, 1.0, 4, 2},    // lo = 0, hi = 2: (int)(0.5 * 4)
  };
  for (const auto& c : cases)
    EXPECT_EQ(tabu_record_value(c.it, c.u, 1 - c.tol, 1 + c.tol, c.base), c.expected) << c.it << " " << c.u;
}

TEST(Tabu, DesignKeyIsTheFirstHashWordOfTheAllocation) {
  std::vector<int> perm(10);
  for (int i = 0; i < 10; i++) perm[i] = i;
  EXPECT_EQ(design_key(perm), 0x4347e24107ea1a06ULL);
  std::vector<int> swapped = perm;
  std::swap(swapped[2], swapped[5]);
  EXPECT_NE(design_key(swapped), design_key(perm));
}
