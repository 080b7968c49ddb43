/*
 * Checks SpookyHash's 128-bit hashing three ways: fixed expected outputs for zero seeds, that the
 * incremental Init/Update/Final path matches one-shot Hash128 for many lengths and piece sizes,
 * and that a misaligned input pointer hashes the same bytes identically.
 */
#include "SpookyV2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {
std::vector<int32_t> ints(int n) {
  std::vector<int32_t> v(n);
  for (int i = 0; i < n; i++) v[i] = i;
  return v;
}
}  // namespace

TEST(Spooky, PublishedValuesWithZeroSeeds) {
  struct Case {
    int n;  // hash the int32 values 0..n-1
    uint64_t h1, h2;
  };
  const Case cases[] = {
      {0, 0x232706fc6bf50919ULL, 0x8b72ee65b4e851c7ULL},
      {10, 0x4347e24107ea1a06ULL, 0x6c25c68b0e4acb73ULL},
      {100, 0x742c36ad6353ab43ULL, 0x37d041ed296384e9ULL},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> v = ints(c.n);
    uint64_t h1 = 0, h2 = 0;
    // Length is in bytes, four per int32; h1 and h2 carry the seeds in and the result out, so n =
    // 0 hashes an empty message.
    SpookyHash::Hash128(v.data(), v.size() * 4, &h1, &h2);
    EXPECT_EQ(h1, c.h1) << c.n;
    EXPECT_EQ(h2, c.h2) << c.n;
  }
}

TEST(Spooky, IncrementalEqualsOneShotForAnySplit) {
  std::vector<uint8_t> msg(700);
  for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<uint8_t>(i * 131 + 7);
  const size_t lengths[] = {0, 1, 15, 16, 31, 32, 95, 96, 191, 192, 193, 288, 500, 700};
  const size_t pieces[] = {1, 7, 96, 191, 200};
  for (size_t len : lengths) {
    // Seeds 11 and 22 match the Init call below, so both paths start from the same state.
    uint64_t a1 = 11, a2 = 22;
    SpookyHash::Hash128(msg.data(), len, &a1, &a2);
    for (size_t piece : pieces) {
      SpookyHash h;
      h.Init(11, 22);
      // The last piece is cut to what remains, e.g. len 15 with piece 7 feeds 7, 7, 1; len 0 feeds
      // nothing.
      for (size_t off = 0; off < len; off += piece) h.Update(msg.data() + off, std::min(piece, len - off));
      uint64_t b1 = 0, b2 = 0;
      h.Final(&b1, &b2);
      EXPECT_EQ(a1, b1) << len << " " << piece;
      EXPECT_EQ(a2, b2) << len << " " << piece;
    }
  }
}

TEST(Spooky, UnalignedInputGivesTheSameHash) {
  std::vector<uint8_t> buf(400 + 1);
  for (size_t i = 0; i < 400; i++) buf[i + 1] = static_cast<uint8_t>(i * 7);
  // Copy of the same 400 bytes, in its own allocation, while buf.data() + 1 starts one byte past
  // buf's.
  std::vector<uint8_t> aligned(buf.begin() + 1, buf.end());
  for (size_t len : {size_t(13), size_t(150), size_t(400)}) {
    uint64_t a1 = 0, a2 = 0, b1 = 0, b2 = 0;
    SpookyHash::Hash128(aligned.data(), len, &a1, &a2);
    SpookyHash::Hash128(buf.data() + 1, len, &b1, &b2);
    EXPECT_EQ(a1, b1);
    EXPECT_EQ(a2, b2);
  }
}
