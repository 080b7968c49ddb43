#include "test_support.h"
#include "footprint.h"

#include "dense.h"
#include "memory.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

OPTIONS options_for(const std::string& search, int threads, int maxit = 10, const std::string& method = "evd") {
  OPTIONS o;
  o.search = search;
  o.search_threads = threads;
  o.maxit = maxit;
  o.MPmethod = method;
  return o;
}

double total(const CallShape& s, const OPTIONS& o) {
  double sum = 0;
  for (const auto& p : call_parts(s, o)) sum += p.second;
  return sum;
}

}  // namespace

// The peak of each search form, against the copies it makes: the model's
// table, S, C and its inverse and Q always; beside them the larger of the
// search's copies and the rebuild after it (a fresh inverse with the
// decomposition's workspace).
TEST(Footprint, EverySearchFormCountsItsCopies) {
  const double n = 3000, t = 1000, d = sizeof(double);
  const double table = n * (n + 1) / 2 * sizeof(int), S = n * n * d, inverse = t * t * d, q = t * n * d;
  const double evd = (t * t + lapack_workspace("evd", 1000)) * d + (5 * t + 3) * sizeof(int);
  const double rebuild = inverse + evd;
  const double base = table + S + 2 * inverse + q;
  CallShape shape;
  shape.units = 3000;
  shape.effects = 1000;
  shape.threads = 8;
  struct Case {
    OPTIONS options;
    double want;
  };
  const std::map<std::string, Case> cases = {
      {"no search", {options_for("random", 1, 0), table + S + 2 * inverse + evd}},
      {"random", {options_for("random", 1), base + rebuild}},
      {"randomwalk", {options_for("randomwalk", 8), base + rebuild}},
      {"tabu", {options_for("tabu", 1), base + rebuild}},
      {"tabu+rw", {options_for("tabu+rw", 8), base + rebuild}},
      {"random on 8 threads", {options_for("random", 8), base + 8 * (inverse + q)}},
      {"tabu on 8 threads", {options_for("tabu", 0), base + 9 * (inverse + q)}},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(total(shape, c.second.options), c.second.want) << c.first;

  // The searched random terms' part of C is kept for the rebuilds.
  shape.keeps_k = true;
  EXPECT_DOUBLE_EQ(total(shape, options_for("random", 1)), base + inverse + rebuild);

  // svd holds U and V' beside its workspace.
  const double svd = (2 * t * t + t + lapack_workspace("svd", 1000)) * d + 8 * t * sizeof(int);
  shape.keeps_k = false;
  EXPECT_DOUBLE_EQ(total(shape, options_for("random", 1, 0, "svd")), table + S + 2 * inverse + svd);
}

// The message lists what takes the memory; a thread count that the copies
// multiply is named.
TEST(Footprint, RefusalNamesItsParts) {
  CallShape shape;
  shape.units = 20000;
  shape.effects = 2000;
  shape.threads = 8;
  set_memory_limit(4e9);
  EXPECT_EQ(error_of([&] { require_call_memory(shape, options_for("random", 8)); }),
            "The design search over 20000 units with 2000 effects (S 3.2 GB, the legal-interchange table 0.8 GB, C "
            "and its inverse 0.064 GB, Q 0.32 GB, the search's copies on 8 threads 2.82 GB) needs 7.2 GB of memory; "
            "the process can get 4 GB\n");
  shape.units = 12;
  EXPECT_EQ(error_of([&] { require_call_memory(shape, options_for("random", 8)); }), "");
  set_memory_limit(0);
}

// LAPACK's sizes are 32-bit: the last order whose workspace fits passes,
// the next is refused with both orders and the limit.
TEST(Footprint, LapackWorkspaceLimits) {
  EXPECT_EQ(lapack_workspace("evd", 32766), 2147418109);
  EXPECT_EQ(error_of([] { require_lapack_workspace("evd", 32766); }), "");
  EXPECT_EQ(error_of([] { require_lapack_workspace("evd", 32767); }),
            "The Moore-Penrose inverse (evd) of order 32767 needs a LAPACK workspace of 2147549181 elements; "
            "LAPACK's 32-bit sizes reach 2147483647 (order 32766 at most)\n");
  EXPECT_EQ(error_of([] { require_lapack_workspace("svd", 23169); }), "");
  EXPECT_EQ(error_of([] { require_lapack_workspace("svd", 23170); }),
            "The Moore-Penrose inverse (svd) of order 23170 needs a LAPACK workspace of 2147557790 elements; "
            "LAPACK's 32-bit sizes reach 2147483647 (order 23169 at most)\n");
  EXPECT_EQ(error_of([] { require_lapack_workspace("qr", 100000); }), "");
  // The decompositions refuse it themselves, before their size query.
  Dense<double> big;
  big.nrow = big.ncol = 40000;  // no storage: the check comes first
  EXPECT_EQ(error_of([&] { big.evd(-1); }),
            "The Moore-Penrose inverse (evd) of order 40000 needs a LAPACK workspace of 3200240001 elements; "
            "LAPACK's 32-bit sizes reach 2147483647 (order 32766 at most)\n");
}
