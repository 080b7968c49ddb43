// SpookyHash V2: a fast 128-bit non-cryptographic hash (public-domain
// algorithm). The tabu search keys designs by its first 64-bit word.
#ifndef ZK_SPOOKYV2_H
#define ZK_SPOOKYV2_H

#include <cstddef>
#include <cstdint>

class SpookyHash {
public:
  // hash1 and hash2 carry the seeds in and the two result words out.
  static void Hash128(const void* message, size_t length, uint64_t* hash1, uint64_t* hash2);
  // The path for messages shorter than the internal buffer (192 bytes).
  static void Short(const void* message, size_t length, uint64_t* hash1, uint64_t* hash2);

  // Incremental form: Init, any number of Update calls, Final; equals Hash128
  // of the concatenated fragments.
  void Init(uint64_t seed1, uint64_t seed2);
  void Update(const void* message, size_t length);
  void Final(uint64_t* hash1, uint64_t* hash2);

  static constexpr size_t sc_numVars = 12;
  static constexpr size_t sc_blockSize = sc_numVars * 8;  // 96 bytes
  static constexpr size_t sc_bufSize = 2 * sc_blockSize;  // 192 bytes
  static constexpr uint64_t sc_const = 0xdeadbeefdeadbeefULL;

private:
  uint64_t m_data[2 * sc_numVars];  // unhashed bytes of the last fragments
  uint64_t m_state[sc_numVars];
  size_t m_length;                  // total bytes so far
  size_t m_remainder;               // bytes held in m_data
};

#endif
