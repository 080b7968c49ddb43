// A search chain: one walk through the designs, holding everything it needs
// to judge and make interchanges on its own: its allocation, the inverse T
// of its information matrix, Y = X'S and (while its Q policy keeps it)
// Q = T Y, its criterion, its generator and the interchange it judged last.
// Every search form drives chains (the multi-thread forms one per thread);
// the model holds only what the set-up built and the design a search leaves.
#ifndef ZK_CHAIN_H
#define ZK_CHAIN_H

#include "interchange.h"
#include "interrupt.h"
#include "model.h"
#include "null_move.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

class RegionFailure;

// Whether a chain keeps Q. Q saves a product with T per proposal (t^2) and
// costs an update per accepted move (a few passes over its t n elements):
// worth keeping only while few moves are accepted. A chain that accepts
// many (an early descent, a random walk) drops Q and judges by the product;
// once acceptances are rare again it rebuilds Q.
class QPolicy {
public:
  enum class Action { keep, drop, rebuild };
  QPolicy(int t, int n) : rate_(n > 0 ? 0.5 * t / n : 1.0) {}
  // After each judged proposal; has_q tells whether the chain holds Q.
  Action after(bool accepted, bool has_q);

private:
  static constexpr int kWindow = 512;
  static constexpr double kCap = 16.0;
  double rate_;               // acceptance rate at which Q's updates cost what it saves
  double credit_ = kCap / 2;  // what Q saved, in Q updates, less what it cost
  int seen_ = 0, acc_ = 0, low_ = 0;
};

// Q := T Y, a block of columns at a time, polling between blocks when a
// poll is given (a product of order t x t x n can take seconds). Blocks are
// wide enough that each pass over T does a few hundred columns' work: a
// narrow block rereads T from memory for every few columns.
void product_in_blocks(const Dense<double>& T, const Dense<double>& Y, Dense<double>& Q, InterruptPoll* poll);

// Aligned to a cache line: the multi-thread searches keep their threads'
// chains side by side, and each writes its own on every proposal.
class alignas(64) SearchChain {
public:
  // Starts at the design the model holds (perm, Cinv, C_null, Y, Q, crit_best);
  // ensure_q must have built Y. on_r_thread: the chain runs on R's thread
  // and polls for the user's interrupt (poll(), and inside long steps).
  SearchChain(const Model& m, const OPTIONS& o, std::mt19937 gen, bool on_r_thread);

  // Back to the design the model holds (a tabu loop starts there).
  void restart();
  // Proposal under the chain's allocation (Model::swap).
  UnitPair propose(int a = -1, int b = -1) { return m_.swap(a, b, gen, alloc); }
  // Criterion of the design that interchanging the pair's units leads to;
  // NaN when that design is disconnected. Changes nothing but the judged
  // interchange kept for apply().
  double judge(const UnitPair& pair);
  // Moves to the design judged last, whose criterion judge() gave as val.
  // An interchange that changed the null space of C rebuilds T, z, Y and Q
  // from scratch, and crit is then the rebuilt design's criterion; should
  // the rebuild find that design disconnected after all, the chain stays
  // where it was. Returns whether the chain moved: only then does crit
  // belong to a new design.
  bool apply(double val);
  // Whether apply() of the interchange judged last rebuilds from scratch
  // (and so may refuse to move).
  bool move_rebuilds() const { return null_.pending(); }
  // For such an interchange: the new design's inverse, built now and kept
  // aside, so that whether the move can be made, and its criterion, are
  // known before it is decided; apply() then cannot refuse it. Nothing
  // returns when the new design is disconnected after all. (A team decides
  // a move under its lock and makes the rebuild outside it.)
  std::optional<double> prepare_rebuild() { return null_.prepare(m_, T, alloc, judged_, o_); }
  // A worker of a team ends its long steps (rebuilds of Y and Q) early,
  // by Interrupted, once the team's search has failed.
  void stop_when_failed(const RegionFailure& failure);
  // After each judged proposal, accepted or not: keeps, drops or rebuilds Q.
  void settle(bool accepted);
  // One step of a random descent: a proposal, judged, and made when it
  // leads to a better design. Returns whether the chain moved (crit is
  // then the new design's).
  bool descend();
  // Throws Interrupted when the user has interrupted (R's thread only; a
  // no-op on other threads). Cheap enough for once per proposal.
  void poll() {
    if (on_r_thread_) poll_();
  }
  // The chain's design becomes the model's (perm, Cinv, C_null, Y, Q, crit_best), by
  // exchange: the chain holds the model's former design until restart().
  void publish(Model& m);

  std::vector<int> alloc;  // unit -> W1 row
  Dense<double> T;         // inverse of the information matrix of alloc
  std::vector<double> z;   // null direction of that matrix; empty when it is regular
  Dense<double> Y;         // X'S
  Dense<double> Q;         // T Y, or empty
  double crit;             // criterion of the chain's design
  std::mt19937 gen;

private:
  const Model& m_;
  const OPTIONS& o_;
  Interchange x_;
  NullMove null_;  // for an interchange that touches z
  QPolicy policy_;
  UnitPair judged_{-1, -1};
  bool on_r_thread_;
  InterruptPoll poll_;
  InterruptPoll long_poll_{1};  // inside long single steps
};

// A generator for one thread of a multi-thread search, seeded from the
// search's shared generator. Call inside the section that guards `shared`:
// it only draws there and allocates nothing.
std::array<uint32_t, 4> draw_seed_words(std::mt19937& shared);
// The generator those words seed; outside the section.
std::mt19937 generator_from(const std::array<uint32_t, 4>& words);

// In a multi-thread search, after the primary thread's (R's) own work: it
// keeps answering the user's interrupt through its chain until `others`
// threads have counted themselves finished, or the region has failed.
void primary_polls_while_team_works(SearchChain& chain, const std::atomic<int>& finished, int others,
                                    const RegionFailure& failure);

#endif
