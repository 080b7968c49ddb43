/*
 * Sizes each large allocation of a call, in bytes of address space, and tags it with the stretches
 * of the call it lives through, as a bitmask of Stretch values. call_account builds that list from
 * the call's shape and options. call_peak takes the largest per-stretch sum, and call_reserve
 * separates the mapped-but-untouched parts. require_call_memory then checks both against what the
 * process can get before the set-up allocates anything. The solver's check does the same with its
 * own two parts after the analysis and records its workspace.
 */
#include "footprint.h"

#include "dense.h"
#include "memory.h"
#include "mtx.h"
#include "zkerror.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace {

// Sizes as doubles, so every product below stays in floating point and cannot overflow an int.
constexpr double kDouble = sizeof(double);
constexpr double kInt = sizeof(int);

// LAPACK's workspace of the decomposition as the code sizes it by the
// routine's query: the documented minimum, or for small orders the blocked
// reduction's n times its block size (64 at most here) when that is larger.
double lapack_words(const std::string& method, double t) {
  // Example, t = 100: the floor is 3*100 + 2*64*100 = 13100 words, used unless the queried minimum
  // is larger.
  const double minimum = static_cast<double>(lapack_workspace(method, static_cast<int>(t)));
  return std::max(minimum, 3 * t + 2 * 64 * t);
}

}  // namespace

namespace call_bytes {

double dense(double rows, double cols) { return large_block_bytes(rows * cols * kDouble); }

// Lower triangle with diagonal: n = 4 gives 10 ints.
double legal_table(double units) { return large_block_bytes(units * (units + 1) / 2 * kInt); }

double decomposition(const std::string& method, double t) {
  const double workspace = large_block_bytes(lapack_words(method, t) * kDouble);
  // Any method other than evd or svd adds nothing here, and inversion then reduces to its other
  // terms.
  if (method == "evd") return dense(t, t) + t * kDouble + workspace + (5 * t + 3) * kInt;
  if (method == "svd") return 2 * dense(t, t) + t * kDouble + workspace + 8 * t * kInt;
  return 0;
}

double structural(double t, double f) { return 3 * dense(t, t) + dense(f, t); }

double inversion(const std::string& method, double t, double f) {
  // The structural test frees its arrays before the decomposition starts, so only the larger of
  // the two is held at once.
  return std::max(decomposition(method, t) + 2 * dense(t, t), structural(t, f));
}

double fixed_factor(double n, double f) { return 2 * dense(n, f); }

double chain(double t, double n) { return dense(t, t) + 2 * dense(t, n); }

double null_move(const std::string& method, double t, double f) {
  return dense(t, t) + t * kDouble + inversion(method, t, f);
}

}  // namespace call_bytes

// A maxit of zero means no search, so no chain, Y or Q is counted.
int search_chains(const OPTIONS& o) { return o.maxit == 0 ? 0 : 1; }

double team_thread_bytes(const std::string& method, double t, double n, double f) {
  return call_bytes::chain(t, n) + call_bytes::null_move(method, t, f);
}

double team_thread_reserve() { return kBlasBuffer + thread_stack_bytes(); }

std::vector<CallPart> call_account(const CallShape& s, const OPTIONS& o) {
  using namespace call_bytes;
  const double n = s.units, t = s.effects, f = s.fixed_columns;
  const int chains = search_chains(o);
  const bool search = chains > 0;
  // Y and Q outlive the search into the rebuild after it; without a search they get no stretch and
  // drop out.
  const unsigned after_setup = search ? kSearch | kRebuild : 0u;
  std::vector<CallPart> parts = {
      {"S", dense(n, n), kWholeCall},
      {"the legal-interchange table", legal_table(n), kWholeCall},
      {"the fixed columns' factorisation", fixed_factor(n, f), kWholeCall},
      {s.keeps_k ? "C, its inverse and its random terms' part" : "C and its inverse",
       (s.keeps_k ? 3 : 2) * dense(t, t), kWholeCall},
      {"the decomposition", inversion(o.MPmethod, t, f), kInverse | (search ? kRebuild : 0u)},
      {"the rebuild after the search", dense(t, t), search ? kRebuild : 0u},
      {"Y and Q", 2 * dense(t, n), after_setup},
      {"the search's copies", chains * chain(t, n), search ? kSearch : 0u},
      {"the null-move rebuilds", chains * null_move(o.MPmethod, t, f), search ? kSearch : 0u},
      {"the BLAS's buffers", std::max(chains, 1) * kBlasBuffer, kWholeCall, true},
      {"the threads' stacks", (std::max(s.threads, 1) - 1) * thread_stack_bytes(), kWholeCall, true},
  };
  // Drops empty parts and parts held over no stretch, such as the search's parts when there is no
  // search.
  parts.erase(std::remove_if(parts.begin(), parts.end(), [](const CallPart& p) { return p.bytes <= 0 || p.held == 0; }),
              parts.end());
  return parts;
}

double call_peak(const std::vector<CallPart>& parts) {
  double peak = 0;
  // Parts marked kWholeCall carry all four bits, so they enter every sum.
  for (const unsigned stretch : {kSchur, kInverse, kSearch, kRebuild}) {
    double sum = 0;
    for (const CallPart& p : parts)
      if (p.held & stretch) sum += p.bytes;
    peak = std::max(peak, sum);
  }
  return peak;
}

double call_reserve(const std::vector<CallPart>& parts) {
  double sum = 0;
  for (const CallPart& p : parts)
    if (p.reserve) sum += p.bytes;
  return sum;
}

std::string parts_text(const std::vector<CallPart>& parts) {
  std::string list;
  // Only parts of at least 1e6 bytes are named, in GB to three significant digits.
  for (const CallPart& p : parts)
    if (p.bytes >= 1e6) list += (list.empty() ? "" : ", ") + p.name + zk_format(" %.3g GB", p.bytes / 1e9);
  return list;
}

void require_call_memory(const CallShape& s, const OPTIONS& o) {
  const int64_t n = s.units, t = s.effects;
  // The 64-bit products catch orders whose element count would not fit an int, before any size is
  // computed from them.
  checked_int(n * n, zk_format("The Schur complement S of order %d", s.units).c_str());
  checked_int(t * t, zk_format("The information matrix C of order %d", s.effects).c_str());
  if (o.maxit != 0) checked_int(t * n, zk_format("The search's Q (%d x %d)", s.effects, s.units).c_str());
  require_lapack_workspace(o.MPmethod, s.effects);

  const std::vector<CallPart> parts = call_account(s, o);
  const double reserve = call_reserve(parts);
  // The peak, and one large block's alignment while it is mapped.
  require_memory(call_peak(parts) - reserve + static_cast<double>(kLargeAlignment), reserve,
                 zk_format("The design search over %d units with %d effects (%s)", s.units, s.effects,
                           parts_text(parts).c_str()));
}

namespace {
// Kept by require_solver_memory for last_solver_workspace; 0 until the first check.
std::atomic<double> solver_workspace{0.0};
}

double last_solver_workspace() { return solver_workspace.load(); }

void require_solver_memory(double estimate, double workspace, int order) {
  solver_workspace.store(workspace);
  // The estimate should already include the workspace; taking the larger keeps the part at least
  // as big as the array actually handed over.
  const std::vector<CallPart> parts = {{"the solver's arrays", std::max(estimate, workspace), kSchur},
                                       {"the BLAS's buffer", kBlasBuffer, kSchur, true}};
  require_memory(call_peak(parts) - call_reserve(parts), call_reserve(parts),
                 zk_format("The Schur complement of order %d (%s)", order, parts_text(parts).c_str()));
}
