#include "rng.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <typeinfo>

namespace {
bool seed_fixed = false;
uint32_t fixed_seed = 0;

// Process-wide counter, started from the random device on first use.
uint32_t random_int = 0;
bool random_int_set = false;

uint32_t next_random_int() {
  if (!random_int_set) {
    std::random_device rd("default");
    random_int = rd();
    random_int_set = true;
  }
  random_int -= 302935722u;
  return random_int;
}
}  // namespace

uint32_t crushto32(uint64_t x) {
  uint64_t y = x * 0xbc2ad017d719504dULL;
  return static_cast<uint32_t>(y) ^ static_cast<uint32_t>(y >> 32);
}

std::array<uint32_t, 11> entropy_words(const void* seq_address, size_t seq_type_hash) {
  int local = 0;
  void* heap = std::malloc(4);
  uint64_t heap_address = reinterpret_cast<uint64_t>(heap);
  std::free(heap);
  uint64_t now = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  return {next_random_int(),
          crushto32(now),
          crushto32(reinterpret_cast<uint64_t>(&local)),
          crushto32(heap_address),
          crushto32(reinterpret_cast<uint64_t>(seq_address)),
          crushto32(reinterpret_cast<uint64_t>(&crushto32)),
          // A second code address of the library (moves with its load address);
          // the address of a process-exit function would mark it as able to
          // end R's process.
          crushto32(reinterpret_cast<uint64_t>(&seeded_generator)),
          crushto32(std::hash<std::thread::id>()(std::this_thread::get_id())),
          crushto32(seq_type_hash),
          static_cast<uint32_t>(getpid()),
          0u};
}

std::mt19937 seeded_generator() {
  search_seed_seq seq;
  return std::mt19937(seq);
}

std::mt19937 search_generator() {
  if (seed_fixed) return std::mt19937(fixed_seed);
  return seeded_generator();
}

void fix_search_seed_for_tests(bool fixed, uint32_t seed) {
  seed_fixed = fixed;
  fixed_seed = seed;
}
