// Synthetic design problems for the benchmarks: n units in a line with an
// AR(1) residual, a fixed mean, and t replicated treatments allocated to the
// units; the search interchanges the treatments of two units.
#ifndef ZK_BENCH_SYNTHETIC_H
#define ZK_BENCH_SYNTHETIC_H

#include "model.h"

#include <chrono>
#include <functional>
#include <vector>

// A Model ready for the searches:
// - W1: n x t indicator design, W1 row r holds treatment r mod t, perm the
//   identity (a systematic start, each treatment replicated about n/t times);
// - S: AR(1) precision (rho = 0.6) with the mean projected out, dense n x n;
// - Cinv: Moore-Penrose inverse of C = X'SX (rank t - 1), neqA = t;
// - legal_swaps: every pair of units; dup_code from identical W1 rows.
Model synthetic_model(int n, int t);

// An incomplete-block design: n units in fixed blocks of `size` consecutive
// units (S the identity with the block means projected out), t treatments,
// W1 row r the treatment (r + r / t) mod t (each replicate shifted by one, so
// that the identity start is connected); with a seed, the start is instead
// the first connected one of a series of random allocations. Cinv by the
// engine's eigen-decomposition.
Model block_model(int n, int t, int size, unsigned seed = 0);

// The two small trials of bench/search-problems.R, built directly, each
// from a random connected start drawn with the seed:
// - a 9 x 11 field (99 units), rows and columns fixed, iid residual, 25
//   treatments (24 with 4 plots, one with 3), every pair of units legal;
// - 48 treatments in 3 resolvable replicates (144 units), blocks of 4
//   fixed, interchanges within replicates only.
Model field_9x11_model(unsigned seed);
Model resolvable_48_model(unsigned seed);

// Legal-interchange table allowing only the pairs of units i, j with
// i - j a multiple of `stride`. Each residue class of units holds distinct
// treatments when stride is prime to t and the class has at most t units,
// and interchanges inside a class keep it so: every legal pair then passes
// the proposal, and a tabu loop evaluates exactly `legal` pairs. Legal pairs
// are spread evenly over the tabu search's pair numbering (unit i has about
// i / stride of them), so the static split gives every thread a fair share.
// Raises when a class would hold a treatment twice.
Dsym<int> strided_swaps(const Model& m, int stride, int64_t& legal);

// Options of an A-value search with the given iteration count.
OPTIONS bench_options(int maxit, int update4);

// Runs run(t) for each t of sizes in a process of its own (so that each has
// its own peak memory), one after the other. Returns 2 when a t lies outside
// 2..max_t (checked before its process starts), 1 when a process could not
// start or failed (its error printed), else 0.
int run_each_forked(const std::vector<int>& sizes, int max_t, const std::function<void(int)>& run);

// Starts R inside the benchmark's process, from R_HOME (r_home where the
// environment does not set it), without R's signal handlers.
void start_embedded_r(const char* r_home);

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

#endif
