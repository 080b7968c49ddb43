/*
 * Computes a 128-bit hash of bytes from two 64-bit seeds, either in one call (Hash128, which hands
 * input shorter than two blocks to Short) or incrementally (Init, then any number of Update calls,
 * then Final). Long input is consumed in 96-byte blocks by mix into a twelve-word state, and the
 * final partial block is zero-padded, tagged with its length and run through end. The incremental
 * object buffers fewer than two blocks in m_data, keeps the running state in m_state and the byte
 * total in m_length. Words are read in host byte order, so results differ across endianness.
 */
#include "SpookyV2.h"

#include <cstring>

namespace {

// k must lie in 1..63, since a shift by 64 is undefined; every call here passes a constant in that
// range.
inline uint64_t rot64(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Word i of a byte buffer; memcpy keeps unaligned input well defined.
inline uint64_t word64(const uint8_t* p, size_t i) {
  uint64_t w;
  std::memcpy(&w, p + 8 * i, 8);
  return w;
}
inline uint64_t word32(const uint8_t* p, size_t i) {
  uint32_t w;
  std::memcpy(&w, p + 4 * i, 4);
  return w;
}

// Folds one 96-byte block of twelve words into the state: word i is added to s[i], then spread
// into neighbouring words by xor, rotation and addition before the next word arrives.
void mix(const uint8_t* data, uint64_t* s) {
  s[0] += word64(data, 0);   s[2] ^= s[10];  s[11] ^= s[0];  s[0] = rot64(s[0], 11);   s[11] += s[1];
  s[1] += word64(data, 1);   s[3] ^= s[11];  s[0] ^= s[1];   s[1] = rot64(s[1], 32);   s[0] += s[2];
  s[2] += word64(data, 2);   s[4] ^= s[0];   s[1] ^= s[2];   s[2] = rot64(s[2], 43);   s[1] += s[3];
  s[3] += word64(data, 3);   s[5] ^= s[1];   s[2] ^= s[3];   s[3] = rot64(s[3], 31);   s[2] += s[4];
  s[4] += word64(data, 4);   s[6] ^= s[2];   s[3] ^= s[4];   s[4] = rot64(s[4], 17);   s[3] += s[5];
  s[5] += word64(data, 5);   s[7] ^= s[3];   s[4] ^= s[5];   s[5] = rot64(s[5], 28);   s[4] += s[6];
  s[6] += word64(data, 6);   s[8] ^= s[4];   s[5] ^= s[6];   s[6] = rot64(s[6], 39);   s[5] += s[7];
  s[7] += word64(data, 7);   s[9] ^= s[5];   s[6] ^= s[7];   s[7] = rot64(s[7], 57);   s[6] += s[8];
  s[8] += word64(data, 8);   s[10] ^= s[6];  s[7] ^= s[8];   s[8] = rot64(s[8], 55);   s[7] += s[9];
  s[9] += word64(data, 9);   s[11] ^= s[7];  s[8] ^= s[9];   s[9] = rot64(s[9], 54);   s[8] += s[10];
  s[10] += word64(data, 10); s[0] ^= s[8];   s[9] ^= s[10];  s[10] = rot64(s[10], 22); s[9] += s[11];
  s[11] += word64(data, 11); s[1] ^= s[9];   s[10] ^= s[11]; s[11] = rot64(s[11], 46); s[10] += s[0];
}

// end runs this three times after the last block; only h[0] and h[1] are read afterwards, as the
// hash.
void end_partial(uint64_t* h) {
  h[11] += h[1];  h[2] ^= h[11];  h[1] = rot64(h[1], 44);
  h[0] += h[2];   h[3] ^= h[0];   h[2] = rot64(h[2], 15);
  h[1] += h[3];   h[4] ^= h[1];   h[3] = rot64(h[3], 34);
  h[2] += h[4];   h[5] ^= h[2];   h[4] = rot64(h[4], 21);
  h[3] += h[5];   h[6] ^= h[3];   h[5] = rot64(h[5], 38);
  h[4] += h[6];   h[7] ^= h[4];   h[6] = rot64(h[6], 33);
  h[5] += h[7];   h[8] ^= h[5];   h[7] = rot64(h[7], 10);
  h[6] += h[8];   h[9] ^= h[6];   h[8] = rot64(h[8], 13);
  h[7] += h[9];   h[10] ^= h[7];  h[9] = rot64(h[9], 38);
  h[8] += h[10];  h[11] ^= h[8];  h[10] = rot64(h[10], 53);
  h[9] += h[11];  h[0] ^= h[9];   h[11] = rot64(h[11], 42);
  h[10] += h[0];  h[1] ^= h[10];  h[0] = rot64(h[0], 54);
}

// Unlike mix, all twelve words are added before any stirring; data must hold sc_numVars words.
void end(const uint8_t* data, uint64_t* h) {
  for (size_t i = 0; i < SpookyHash::sc_numVars; i++) h[i] += word64(data, i);
  end_partial(h);
  end_partial(h);
  end_partial(h);
}

void short_mix(uint64_t& h0, uint64_t& h1, uint64_t& h2, uint64_t& h3) {
  h2 = rot64(h2, 50);  h2 += h3;  h0 ^= h2;
  h3 = rot64(h3, 52);  h3 += h0;  h1 ^= h3;
  h0 = rot64(h0, 30);  h0 += h1;  h2 ^= h0;
  h1 = rot64(h1, 41);  h1 += h2;  h3 ^= h1;
  h2 = rot64(h2, 54);  h2 += h3;  h0 ^= h2;
  h3 = rot64(h3, 48);  h3 += h0;  h1 ^= h3;
  h0 = rot64(h0, 38);  h0 += h1;  h2 ^= h0;
  h1 = rot64(h1, 37);  h1 += h2;  h3 ^= h1;
  h2 = rot64(h2, 62);  h2 += h3;  h0 ^= h2;
  h3 = rot64(h3, 34);  h3 += h0;  h1 ^= h3;
  h0 = rot64(h0, 5);   h0 += h1;  h2 ^= h0;
  h1 = rot64(h1, 36);  h1 += h2;  h3 ^= h1;
}

void short_end(uint64_t& h0, uint64_t& h1, uint64_t& h2, uint64_t& h3) {
  h3 ^= h2;  h2 = rot64(h2, 15);  h3 += h2;
  h0 ^= h3;  h3 = rot64(h3, 52);  h0 += h3;
  h1 ^= h0;  h0 = rot64(h0, 26);  h1 += h0;
  h2 ^= h1;  h1 = rot64(h1, 51);  h2 += h1;
  h3 ^= h2;  h2 = rot64(h2, 28);  h3 += h2;
  h0 ^= h3;  h3 = rot64(h3, 9);   h0 += h3;
  h1 ^= h0;  h0 = rot64(h0, 47);  h1 += h0;
  h2 ^= h1;  h1 = rot64(h1, 54);  h2 += h1;
  h3 ^= h2;  h2 = rot64(h2, 32);  h3 += h2;
  h0 ^= h3;  h3 = rot64(h3, 25);  h0 += h3;
  h1 ^= h0;  h0 = rot64(h0, 63);  h1 += h0;
}

// Seeds the 12-word state from the two seed words.
void seed_state(uint64_t* h, uint64_t seed1, uint64_t seed2) {
  h[0] = h[3] = h[6] = h[9] = seed1;
  h[1] = h[4] = h[7] = h[10] = seed2;
  h[2] = h[5] = h[8] = h[11] = SpookyHash::sc_const;
}

// Mixes in the final partial block (fewer than 96 bytes) with its length.
void finish_block(const uint8_t* rest, size_t remainder, uint64_t* h) {
  // Padded in a copy, because rest can point into the caller's message, which must not be written,
  // nor read beyond remainder bytes.
  uint8_t buf[SpookyHash::sc_blockSize];
  std::memcpy(buf, rest, remainder);
  std::memset(buf + remainder, 0, SpookyHash::sc_blockSize - remainder);
  // remainder is below 96, so this byte is never data, and tails that differ only by trailing
  // zeros give different blocks. With 8 leftover bytes, bytes 0..7 are data, 8..94 are zero and 95
  // holds 8.
  buf[SpookyHash::sc_blockSize - 1] = static_cast<uint8_t>(remainder);
  end(buf, h);
}

}  // namespace

// A four-word state seeded from *hash1 and *hash2 takes 32 bytes per round; Hash128 and Final use
// this path below two blocks.
void SpookyHash::Short(const void* message, size_t length, uint64_t* hash1, uint64_t* hash2) {
  const uint8_t* p = static_cast<const uint8_t*>(message);
  size_t remainder = length % 32;
  uint64_t a = *hash1, b = *hash2, c = sc_const, d = sc_const;

  // Input of 0..15 bytes goes straight to the tail. For 20 bytes, no 32-byte round runs, the first
  // 16 go in because remainder >= 16, and 4 are left for case 4.
  if (length > 15) {
    const uint8_t* stop = p + (length / 32) * 32;
    for (; p < stop; p += 32) {
      c += word64(p, 0);
      d += word64(p, 1);
      short_mix(a, b, c, d);
      // a and b take their words after the stir, so these bytes are mixed by the next round's
      // short_mix or by short_end.
      a += word64(p, 2);
      b += word64(p, 3);
    }
    if (remainder >= 16) {
      c += word64(p, 0);
      d += word64(p, 1);
      short_mix(a, b, c, d);
      p += 16;
      remainder -= 16;
    }
  }

  // The last 0..15 bytes, and the length.
  d += static_cast<uint64_t>(length) << 56;
  // Tail bytes 8..14 reach at most bit 55 of d, below the byte that holds the length, of which
  // only the low 8 bits survive the shift.
  switch (remainder) {
    case 15: d += static_cast<uint64_t>(p[14]) << 48; [[fallthrough]];
    case 14: d += static_cast<uint64_t>(p[13]) << 40; [[fallthrough]];
    case 13: d += static_cast<uint64_t>(p[12]) << 32; [[fallthrough]];
    case 12: d += word32(p, 2); c += word64(p, 0); break;
    case 11: d += static_cast<uint64_t>(p[10]) << 16; [[fallthrough]];
    case 10: d += static_cast<uint64_t>(p[9]) << 8; [[fallthrough]];
    case 9: d += static_cast<uint64_t>(p[8]); [[fallthrough]];
    case 8: c += word64(p, 0); break;
    case 7: c += static_cast<uint64_t>(p[6]) << 48; [[fallthrough]];
    case 6: c += static_cast<uint64_t>(p[5]) << 40; [[fallthrough]];
    case 5: c += static_cast<uint64_t>(p[4]) << 32; [[fallthrough]];
    case 4: c += word32(p, 0); break;
    case 3: c += static_cast<uint64_t>(p[2]) << 16; [[fallthrough]];
    case 2: c += static_cast<uint64_t>(p[1]) << 8; [[fallthrough]];
    case 1: c += static_cast<uint64_t>(p[0]); break;
    case 0: c += sc_const; d += sc_const;
  }
  short_end(a, b, c, d);
  *hash1 = a;
  *hash2 = b;
}

void SpookyHash::Hash128(const void* message, size_t length, uint64_t* hash1, uint64_t* hash2) {
  if (length < sc_bufSize) {
    Short(message, length, hash1, hash2);
    return;
  }
  uint64_t h[sc_numVars];
  seed_state(h, *hash1, *hash2);
  const uint8_t* p = static_cast<const uint8_t*>(message);
  // For 200 bytes, two blocks are mixed and finish_block gets the last 8; for exactly 192, it gets
  // none and pads a zero block tagged 0.
  const size_t whole = (length / sc_blockSize) * sc_blockSize;
  for (size_t off = 0; off < whole; off += sc_blockSize) mix(p + off, h);
  finish_block(p + whole, length - whole, h);
  *hash1 = h[0];
  *hash2 = h[1];
}

// Only the seeds are stored; seed_state writes the other state words on the first Update that
// mixes, before any of them is read.
void SpookyHash::Init(uint64_t seed1, uint64_t seed2) {
  m_length = 0;
  m_remainder = 0;
  m_state[0] = seed1;
  m_state[1] = seed2;
}

// While m_length is below two blocks, nothing has been mixed and m_data holds every byte given, so
// m_remainder equals m_length.
void SpookyHash::Update(const void* message, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(message);
  uint8_t* held = reinterpret_cast<uint8_t*>(m_data);
  size_t newLength = length + m_remainder;

  // Too short for a block pair: keep it for later.
  if (newLength < sc_bufSize) {
    std::memcpy(held + m_remainder, p, length);
    m_length += length;
    m_remainder = newLength;
    return;
  }

  uint64_t h[sc_numVars];
  if (m_length < sc_bufSize) {
    seed_state(h, m_state[0], m_state[1]);
  } else {
    std::memcpy(h, m_state, sizeof h);
  }
  m_length += length;

  // Complete the held bytes to two blocks and mix them first.
  if (m_remainder) {
    // With 50 bytes held and 300 new ones, 142 complete the pair, 158 remain, one block is mixed
    // and 62 are held.
    size_t prefix = sc_bufSize - m_remainder;
    std::memcpy(held + m_remainder, p, prefix);
    mix(held, h);
    mix(held + sc_blockSize, h);
    p += prefix;
    length -= prefix;
  }

  const size_t whole = (length / sc_blockSize) * sc_blockSize;
  for (size_t off = 0; off < whole; off += sc_blockSize) mix(p + off, h);

  m_remainder = length - whole;
  std::memcpy(held, p + whole, m_remainder);
  // Saving the whole state overwrites the seeds in m_state[0..1], so they are read as seeds only
  // before the first mix.
  std::memcpy(m_state, h, sizeof h);
}

// Leaves every member unchanged, so Final can be repeated and more Update calls may follow.
void SpookyHash::Final(uint64_t* hash1, uint64_t* hash2) {
  if (m_length < sc_bufSize) {
    *hash1 = m_state[0];
    *hash2 = m_state[1];
    Short(m_data, m_length, hash1, hash2);
    return;
  }
  uint64_t h[sc_numVars];
  std::memcpy(h, m_state, sizeof h);
  const uint8_t* data = reinterpret_cast<const uint8_t*>(m_data);
  size_t remainder = m_remainder;
  // Up to 191 bytes stay held when the last Update only buffered; with 150 held, one block is
  // mixed and finish_block pads the other 54.
  if (remainder >= sc_blockSize) {
    // The held bytes can hold one whole block besides the last partial one.
    mix(data, h);
    data += sc_blockSize;
    remainder -= sc_blockSize;
  }
  finish_block(data, remainder, h);
  *hash1 = h[0];
  *hash2 = h[1];
}
