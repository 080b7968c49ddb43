#include "SpookyV2.h"
#include "tabu.h"

#include <gtest/gtest.h>

TEST(Tabu, ADesignIsTabuUntilItsRecordedLoopAndForgottenAfter) {
  TabuMap map;
  EXPECT_EQ(is_tabu(map, 42, 5), 0);  // absent
  make_tabu(map, 42, 7);              // recorded at some loop with tenure up to loop 7
  for (int loop : {0, 5, 6, 7}) EXPECT_EQ(is_tabu(map, 42, loop), 1) << loop;  // within its tenure
  EXPECT_EQ(is_tabu(map, 42, 8), 0);  // tenure over
  EXPECT_EQ(is_tabu(map, 42, 7), 1);  // a look-up changes nothing
  map.expire(7);
  EXPECT_EQ(map.size(), 1u);  // still tabu at loop 7
  map.expire(8);
  EXPECT_EQ(map.size(), 0u);  // its tenure over: it leaves the map
  EXPECT_EQ(is_tabu(map, 42, 7), 0);
  make_tabu(map, 9, 1);
  make_tabu(map, 9, 20);  // overwrite: the later record holds
  EXPECT_EQ(map.size(), 1u);
  map.expire(5);  // the overwritten record's expiry removes nothing
  EXPECT_EQ(is_tabu(map, 9, 20), 1);
  EXPECT_EQ(is_tabu(map, 9, 21), 0);
  make_tabu(map, 3, 30);
  make_tabu(map, 3, 10);  // a shorter tenure recorded later holds too
  map.expire(11);
  EXPECT_EQ(map.find(3), nullptr);
  // A longer tenure is a longer memory.
  for (int tenure : {0, 1, 3, 10}) {
    TabuMap m;
    make_tabu(m, 5, tabu_record_value(4, 0.5, 1.0, 1.0, tenure));
    int remembered = 0;
    for (int loop = 4; is_tabu(m, 5, loop) == 1; loop++) remembered++;
    EXPECT_EQ(remembered, tenure + 1) << tenure;  // the loop it was recorded at, then `tenure` more
  }
}

// A long search records a few designs in every loop: the map holds only
// those recorded within the last tenure, however many loops have run.
TEST(Tabu, TheMapHoldsOnlyWhatIsStillTabu) {
  TabuMap map;
  const int tenure = 5, per_loop = 40;
  uint64_t key = 1;
  for (int it = 0; it < 2000; it++) {
    map.expire(it);
    for (int k = 0; k < per_loop; k++) make_tabu(map, key++ * 0x9e3779b97f4a7c15ULL, it + tenure);
    if (it % 7 == 0) make_tabu(map, 77, it + tenure);  // one design recorded again and again
    ASSERT_LE(map.size(), static_cast<size_t>((tenure + 1) * per_loop + 1)) << it;
  }
  EXPECT_EQ(is_tabu(map, 77, 1999), 1);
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
