// Generators of the searches: an MT19937 per search, seeded from
// non-deterministic entropy through a small fixed-entropy seed sequence.
// Runs are not reproducible by design.
#ifndef ZK_RNG_H
#define ZK_RNG_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <typeinfo>

// Folds a 64-bit value to 32 bits by a multiply and an xor of the halves.
uint32_t crushto32(uint64_t x);

// Fixed-entropy seed sequence: `count` words of state into which any number
// of entropy words are hashed; generate() stretches them to any length.
template <size_t count = 4, typename IntRep = uint32_t, size_t mix_rounds = 1>
class seed_seq_fe {
public:
  using result_type = IntRep;

  seed_seq_fe() { mixer_.fill(0); }
  seed_seq_fe(std::initializer_list<IntRep> words) { mix_entropy(words.begin(), words.end()); }

  template <typename It>
  void mix_entropy(It begin, It end) {
    uint32_t hash_const = INIT_A;
    auto hash = [&](IntRep value) {
      value ^= hash_const;
      hash_const *= MULT_A;
      value *= hash_const;
      value ^= value >> XSHIFT;
      return value;
    };
    auto mix = [](IntRep x, IntRep y) {
      IntRep r = MIX_MULT_L * x - MIX_MULT_R * y;
      r ^= r >> XSHIFT;
      return r;
    };
    It cur = begin;
    for (auto& e : mixer_) e = hash(cur != end ? static_cast<IntRep>(*cur++) : IntRep(0));
    // Every state word takes part in every other, so late words reach early ones.
    for (size_t round = 0; round < mix_rounds; round++)
      for (size_t s = 0; s < count; s++)
        for (size_t d = 0; d < count; d++)
          if (s != d) mixer_[d] = mix(mixer_[d], hash(mixer_[s]));
    for (; cur != end; ++cur)
      for (auto& d : mixer_) d = mix(d, hash(static_cast<IntRep>(*cur)));
  }

  template <typename It>
  void generate(It dest_begin, It dest_end) const {
    size_t src = 0;
    uint32_t hash_const = INIT_B;
    for (It d = dest_begin; d != dest_end; ++d) {
      IntRep v = mixer_[src];
      src = (src + 1) % count;
      v ^= hash_const;
      hash_const *= MULT_B;
      v *= hash_const;
      v ^= v >> XSHIFT;
      *d = v;
    }
  }

  static constexpr size_t size() { return count; }
  template <typename It>
  void param(It out) const {
    for (auto v : mixer_) *out++ = v;
  }

private:
  static constexpr uint32_t INIT_A = 0x43b0d7e5;
  static constexpr uint32_t MULT_A = 0x931e8875;
  static constexpr uint32_t INIT_B = 0x8b51f9dd;
  static constexpr uint32_t MULT_B = 0x58f38ded;
  static constexpr uint32_t MIX_MULT_L = 0xca01f9dd;
  static constexpr uint32_t MIX_MULT_R = 0x4973f715;
  static constexpr uint32_t XSHIFT = sizeof(IntRep) * 8 / 2;
  std::array<IntRep, count> mixer_;
};

// A seed sequence filled with the eleven entropy words of the process.
template <typename SeedSeq>
class auto_seeded : public SeedSeq {
public:
  auto_seeded();
};

using search_seed_seq = auto_seeded<seed_seq_fe<4, uint32_t, 1>>;

// The eleven entropy words (the first decrements a process-wide counter).
std::array<uint32_t, 11> entropy_words(const void* seq_address, size_t seq_type_hash);

template <typename SeedSeq>
auto_seeded<SeedSeq>::auto_seeded() {
  std::array<uint32_t, 11> words = entropy_words(this, typeid(SeedSeq).hash_code());
  this->mix_entropy(words.begin(), words.end());
}

// A freshly seeded generator for one search.
std::mt19937 seeded_generator();

// The generator a search starts with: freshly seeded, unless a test has
// fixed the seed so that a sequence of draws can be replayed.
std::mt19937 search_generator();
void fix_search_seed_for_tests(bool fixed, uint32_t seed);

// Uniform real in [0, 1) from two consecutive 32-bit outputs; a value that
// rounds up to 1 is pulled back to the largest double below 1.
template <typename G>
double uniform01(G& gen) {
  double x1 = static_cast<uint32_t>(gen());
  double x2 = static_cast<uint32_t>(gen());
  double u = (x1 + x2 * 4294967296.0) * 0x1p-64;
  return u < 1.0 ? u : 1.0 - 0x1p-53;
}

#endif
