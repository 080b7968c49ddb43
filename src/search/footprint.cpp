#include "footprint.h"

#include "dense.h"
#include "memory.h"
#include "mtx.h"
#include "zkerror.h"

#include <algorithm>
#include <cstdint>

namespace {

// Bytes of the decomposition's own arrays beside the matrix it inverts:
// evd the eigenvectors, svd U and V', each with LAPACK's workspaces.
double decomposition_bytes(const std::string& method, double t) {
  const double work = static_cast<double>(lapack_workspace(method, static_cast<int>(t)));
  if (method == "evd") return (t * t + work) * sizeof(double) + (5 * t + 3) * sizeof(int);
  if (method == "svd") return (2 * t * t + t + work) * sizeof(double) + 8 * t * sizeof(int);
  return 0;
}

// Matrices of t x t and t x n a search copies beside the model's own: the
// random walk keeps its best inverse; the tabu loops their accepted design
// with its Q; the multi-thread forms a design with its Q per thread, and
// the multi-thread tabu the loop's best as well.
double search_copies(const OPTIONS& o, double inverse, double q, int threads) {
  if (o.maxit == 0) return 0;
  if (o.time > 0) return 0;  // the timing run is the single-thread random search
  if (o.search == "randomwalk") return inverse;
  if (o.search == "tabu+rw") return inverse + q;
  if (o.search_threads != 1) {
    const double per_thread = threads * (inverse + q);
    return o.search == "random" ? per_thread : per_thread + inverse + q;
  }
  return o.search == "random" ? 0 : inverse + q;
}

}  // namespace

std::vector<std::pair<std::string, double>> call_parts(const CallShape& s, const OPTIONS& o) {
  const double n = s.units, t = s.effects, d = sizeof(double);
  const double inverse = t * t * d, q = t * n * d;
  const double scratch = decomposition_bytes(o.MPmethod, t);
  const bool search = o.maxit != 0;
  const double copies = search_copies(o, inverse, q, s.threads);
  // The set-up's decomposition and the rebuild after the search (a fresh
  // matrix and the decomposition again) are never held with a search's copies.
  const double rebuild = search ? inverse + scratch : 0;
  std::vector<std::pair<std::string, double>> parts = {
      {"S", n * n * d},
      {"the legal-interchange table", n * (n + 1) / 2 * sizeof(int)},
      {s.keeps_k ? "C, its inverse and its random terms' part" : "C and its inverse", (s.keeps_k ? 3 : 2) * inverse},
      {"Q", search ? q : 0},
  };
  if (copies > rebuild)
    parts.emplace_back(s.threads > 1 && o.search_threads != 1 && o.time <= 0
                           ? zk_format("the search's copies on %d threads", s.threads)
                           : std::string("the search's copies"),
                       copies);
  else
    parts.emplace_back(search ? "the decomposition and the rebuild after the search" : "the decomposition",
                       std::max(scratch, rebuild));
  parts.erase(std::remove_if(parts.begin(), parts.end(), [](const auto& p) { return p.second <= 0; }), parts.end());
  return parts;
}

void require_call_memory(const CallShape& s, const OPTIONS& o) {
  const int64_t n = s.units, t = s.effects;
  checked_int(n * n, zk_format("The Schur complement S of order %d", s.units).c_str());
  checked_int(t * t, zk_format("The information matrix C of order %d", s.effects).c_str());
  if (o.maxit != 0) checked_int(t * n, zk_format("The search's Q (%d x %d)", s.effects, s.units).c_str());
  require_lapack_workspace(o.MPmethod, s.effects);

  double total = 0;
  std::string list;
  for (const auto& p : call_parts(s, o)) {
    total += p.second;
    // Parts below a megabyte count, but would only lengthen the message.
    if (p.second >= 1e6) list += (list.empty() ? "" : ", ") + p.first + zk_format(" %.3g GB", p.second / 1e9);
  }
  require_memory(total, zk_format("The design search over %d units with %d effects (%s)", s.units, s.effects,
                                  list.c_str()));
}
