#include "tabu.h"
#include "SpookyV2.h"

#include <cstring>

static_assert(sizeof(int) == 4, "designs are hashed as 32-bit ints");

uint64_t design_key(const std::vector<int>& perm) {
  uint64_t h1 = 0, h2 = 0;
  SpookyHash::Hash128(perm.data(), perm.size() * sizeof(int), &h1, &h2);
  return h1;
}

int is_tabu(TabuMap& map, uint64_t key, int loop) {
  auto it = map.find(key);
  if (it == map.end()) return 0;
  if (it->second >= loop) return 1;
  map.erase(it);  // tenure over: the design is free again and need not be kept
  return 0;
}

void make_tabu(TabuMap& map, uint64_t key, int value) { map[key] = value; }

int tabu_record_value(int it, double u, double lo, double hi, double base) {
  return it + static_cast<int>(((hi - lo) * u + lo) * base);
}
