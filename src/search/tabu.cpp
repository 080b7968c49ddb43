/*
 * Keeps each design's key with the loop it stays tabu through, in a hash map beside a min-heap of
 * records that expire() pops to drop passed entries.
 */
#include "tabu.h"
#include "SpookyV2.h"

#include <cstring>

static_assert(sizeof(int) == 4, "designs are hashed as 32-bit ints");

uint64_t design_key(const std::vector<int>& perm) {
  uint64_t h1 = 0, h2 = 0;
  SpookyHash::Hash128(perm.data(), perm.size() * sizeof(int), &h1, &h2);
  return h1;
}

void TabuMap::record(uint64_t key, int value) {
  entries_[key] = value;
  expiry_.push({value, key});
}

void TabuMap::expire(int loop) {
  while (!expiry_.empty() && expiry_.top().first < loop) {
    const Record r = expiry_.top();
    expiry_.pop();
    auto at = entries_.find(r.second);
    // A key recorded again since holds a newer value, so its stale heap record leaves it in place.
    if (at != entries_.end() && at->second == r.first) entries_.erase(at);
  }
}

int is_tabu(const TabuMap& map, uint64_t key, int loop) {
  const int* value = map.find(key);
  return value != nullptr && *value >= loop ? 1 : 0;
}

void make_tabu(TabuMap& map, uint64_t key, int value) { map.record(key, value); }

int tabu_record_value(int it, double u, double lo, double hi, double base) {
  // The product is truncated to an int: it 10, u 0.5, lo 1, hi 3, base 4 gives 10 + 8 = 18.
  return it + static_cast<int>(((hi - lo) * u + lo) * base);
}
