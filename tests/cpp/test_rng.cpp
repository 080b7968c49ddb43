/*
 * Checks the random-number helpers: a fold of a 64-bit word to 32 bits, a seed sequence that seeds
 * std::mt19937, generators that are seeded anew on each call, and the mapping of generator outputs
 * to doubles in [0, 1).
 */
#include "rng.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

TEST(Rng, CrushFoldsHalvesOfTheProduct) {
  // Independent 128-bit-free check: low and high words of x * K.
  const uint64_t K = 0xbc2ad017d719504dULL;
  for (uint64_t x : {0ULL, 1ULL, 0xffffffffffffffffULL, 0x123456789abcdefULL}) {
    // The product is cut to its low 64 bits; the expected value XORs that word's two 32-bit
    // halves, so the product's upper bits play no part.
    unsigned __int128 p = static_cast<unsigned __int128>(x) * K;
    uint64_t y = static_cast<uint64_t>(p);
    EXPECT_EQ(crushto32(x), static_cast<uint32_t>(y & 0xffffffffu) ^ static_cast<uint32_t>(y >> 32));
  }
  EXPECT_EQ(crushto32(0), 0u);
}

TEST(Rng, SeedSequenceIsDeterministicAndSpreads) {
  seed_seq_fe<4, uint32_t, 1> a{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  seed_seq_fe<4, uint32_t, 1> b{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  seed_seq_fe<4, uint32_t, 1> c{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12};  // only the last word differs
  std::vector<uint32_t> va(624), vb(624), vc(624);
  a.generate(va.begin(), va.end());
  b.generate(vb.begin(), vb.end());
  c.generate(vc.begin(), vc.end());
  EXPECT_EQ(va, vb);
  int same = 0;
  for (size_t i = 0; i < va.size(); i++) same += va[i] == vc[i];
  // When one input word changes, fewer than 5 of the 624 words may still agree by position.
  EXPECT_LT(same, 5);
  // Both generators draw their state from equal sequences, so their first outputs must match.
  std::mt19937 g1(a), g2(b);
  EXPECT_EQ(g1(), g2());
}

TEST(Rng, FreshGeneratorsDiffer) {
  std::set<uint32_t> firsts;
  for (int i = 0; i < 20; i++) {
    std::mt19937 g = seeded_generator();
    firsts.insert(g());
  }
  // All 20 first outputs must differ.
  EXPECT_EQ(firsts.size(), 20u);
}

namespace {
// Hands out a fixed list of 32-bit outputs.
struct Scripted {
  std::vector<uint32_t> out;
  size_t next = 0;
  // Reads are not bounds-checked, so a script must hold at least as many words as the calls take.
  uint32_t operator()() { return out[next++]; }
};
}  // namespace

TEST(Rng, UniformBounds) {
  std::mt19937 g = seeded_generator();
  for (int i = 0; i < 100000; i++) {
    double u = uniform01(g);
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
  // Each uniform01 call here takes two outputs, so the six words serve three calls.
  Scripted s{{0u, 0u, 0u, 0x80000000u, 0xffffffffu, 0xffffffffu}};
  EXPECT_EQ(uniform01(s), 0.0);
  EXPECT_EQ(uniform01(s), 0.5);  // the second output is the high word
  EXPECT_EQ(uniform01(s), 1.0 - 0x1p-53);  // rounds to 1, pulled below
}
