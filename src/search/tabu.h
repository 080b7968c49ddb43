// The tabu map of the tabu searches: designs keyed by a 64-bit hash of the
// allocation, each with the loop number until which it was recorded.
#ifndef ZK_TABU_H
#define ZK_TABU_H

#include <cstdint>
#include <unordered_map>
#include <vector>

using TabuMap = std::unordered_map<uint64_t, int>;

// First word of the 128-bit hash (seeds 0) of the allocation's ints.
uint64_t design_key(const std::vector<int>& perm);

// 1 while the design is within its tenure (recorded loop, tenure included,
// at or after `loop`), the entry kept; 0 when the key is absent, or when its
// tenure has passed, the entry then removed. A longer tenure is a longer
// memory.
int is_tabu(TabuMap& map, uint64_t key, int loop);
// Inserts the entry, or overwrites the value of a present key.
void make_tabu(TabuMap& map, uint64_t key, int value);

// Record value for a design recorded at loop `it` with tenure factor drawn
// as lo + (hi - lo) * u, u uniform in [0, 1).
int tabu_record_value(int it, double u, double lo, double hi, double base);

#endif
