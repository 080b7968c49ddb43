// The tabu map of the tabu searches: designs keyed by a 64-bit hash of the
// allocation, each with the loop number until which it is tabu (the loop it
// was recorded at plus its tenure).
#ifndef ZK_TABU_H
#define ZK_TABU_H

#include <cstdint>
#include <functional>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

// Entries leave the map once their tenure has passed (expire(), at the
// start of each loop), so that it holds only designs still tabu: a long
// search's map stays the size of a few tenures' records, and a look-up is
// one probe.
class TabuMap {
public:
  size_t size() const { return entries_.size(); }
  // The loop number recorded for the key, or nullptr.
  const int* find(uint64_t key) const {
    auto at = entries_.find(key);
    return at == entries_.end() ? nullptr : &at->second;
  }
  // Inserts the entry, or overwrites the value of a present key.
  void record(uint64_t key, int value);
  // Removes every entry recorded with a value below `loop`.
  void expire(int loop);

private:
  std::unordered_map<uint64_t, int> entries_;
  // (value, key) of every record, lowest value on top. A record whose key
  // has been recorded again since is skipped when it comes off.
  using Record = std::pair<int, uint64_t>;
  std::priority_queue<Record, std::vector<Record>, std::greater<Record>> expiry_;
};

// First word of the 128-bit hash (seeds 0) of the allocation's ints.
uint64_t design_key(const std::vector<int>& perm);

// 1 while the design is within its tenure (recorded value at or after
// `loop`), else 0 (absent, or its tenure passed). Changes nothing.
int is_tabu(const TabuMap& map, uint64_t key, int loop);
// Inserts the entry, or overwrites the value of a present key.
void make_tabu(TabuMap& map, uint64_t key, int value);

// Record value for a design recorded at loop `it` with tenure factor drawn
// as lo + (hi - lo) * u, u uniform in [0, 1).
int tabu_record_value(int it, double u, double lo, double hi, double base);

#endif
