// Proposal, searches and dispatch. Runs are random by design, so the tests
// check properties: the searches never end worse than they start, the
// inverse they return is the dense Moore-Penrose inverse for the returned
// allocation, and on a problem small enough to enumerate they reach the optimum.
#include "console.h"
#include "embedded_r.h"
#include "model.h"
#include "model_fixture.h"
#include "rng.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <regex>
#include <sstream>

namespace {

// Six plots in a row with AR(1) errors and a fixed mean; three treatments
// twice each. The identity start (AABBCC) is the worst design, and every
// design that no interchange improves is optimal.
const char* kSixPlots =
    "N <- 6; trt <- rep(1:3, each = 2); W <- diag(3)[trt, ];"
    "V <- 0.6^abs(outer(1:N, 1:N, '-')); Vi <- solve(V); o <- rep(1, N);"
    "S <- Vi - Vi %*% o %*% t(o) %*% Vi / c(t(o) %*% Vi %*% o); p <- 1:N";

double enumerated_optimum() {
  r_eval(kSixPlots);
  return REAL(r_eval(
      "local({aval <- function(q) { X <- W[q, ]; Ci <- MASS::ginv(t(X) %*% S %*% X);"
      " d <- outer(diag(Ci), diag(Ci), '+') - 2 * Ci; mean(d[lower.tri(d)]) };"
      " perms <- function(v) if (length(v) == 1) list(v) else do.call(c, lapply(seq_along(v),"
      " function(i) lapply(perms(v[-i]), function(r) c(v[i], r))));"
      " min(sapply(perms(1:N), aval))})"))[0];
}

OPTIONS base_options() {
  OPTIONS o;
  o.criterion = "avalue";
  o.search = "random";
  o.maxit = 400;
  o.search_threads = 1;
  o.update4 = 40;
  o.tabuTime = 3;
  o.tabuTimeTol = 0.2;
  o.localSearch = 20;
  o.P = 0.05;
  o.MPmethod = "evd";
  o.tol = -1;
  return o;
}

std::string run(Model& m, OPTIONS& o) {
  console_capture_begin();
  try {
    m.optimise(o);
  } catch (...) {
    console_capture_end();
    throw;
  }
  return console_capture_end();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

struct FixedSeed {
  explicit FixedSeed(uint32_t s) { fix_search_seed_for_tests(true, s); }
  ~FixedSeed() { fix_search_seed_for_tests(false, 0); }
};

// A model of n units whose W1 rows have the given duplicate codes, with the
// identity allocation and every pair legal unless listed in `illegal`.
Model proposal_model(std::vector<int> codes, std::vector<std::pair<int, int>> illegal = {}) {
  Model m;
  const int n = static_cast<int>(codes.size());
  m.dup_code = codes;
  m.perm = seq0(n);
  m.legal_swaps = Dsym<int>(n);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < i; j++) m.legal_swaps.packed[Dsym<int>::index(i, j)] = 1;
  for (auto [i, j] : illegal) m.legal_swaps.packed[Dsym<int>::index(i, j)] = 0;
  return m;
}

}  // namespace

TEST(Proposal, CaseTableWithBothEndsGiven) {
  struct Case {
    int code3, code7;
    bool legal;
    UnitPair expected;
  };
  const Case cases[] = {
      {0, 2, false, {-1, -1}},  // illegal pair
      {0, 2, true, {7, 3}},     // the unit whose row has a positive code comes first
      {2, 2, true, {-1, -1}},   // identical rows
      {2, 5, true, {3, 7}},
      {0, 0, true, {-1, -1}},   // neither row has a twin
      {-1, -1, true, {3, 7}},   // variance-model search: rows without twins may move
      {5, 0, true, {3, 7}},
      {0, -1, true, {-1, -1}},
  };
  for (const auto& c : cases) {
    std::vector<int> codes(8, 1);
    codes[3] = c.code3;
    codes[7] = c.code7;
    Model m = c.legal ? proposal_model(codes) : proposal_model(codes, {{3, 7}});
    std::mt19937 gen(1), before(1);
    EXPECT_EQ(m.swap(3, 7, gen), c.expected) << c.code3 << " " << c.code7 << " " << c.legal;
    EXPECT_TRUE(gen == before);  // both ends given: nothing drawn
  }
}

TEST(Proposal, DrawnEndsAndTheSearchedAllocation) {
  // Rows 0..5: codes 0 0 3 3 0 6 (rows 2 and 3 are twins). Unit 1 cannot pair with unit 4.
  Model m = proposal_model({0, 0, 3, 3, 0, 6}, {{1, 4}});
  std::mt19937 gen(7);
  for (int k = 0; k < 500; k++) {
    UnitPair p = m.swap(-1, -1, gen);
    ASSERT_NE(p[0], p[1]);
    ASSERT_EQ(m.legal_swaps.packed[Dsym<int>::index(p[0], p[1])], 1);
    const int g1 = m.dup_code[m.perm[p[0]]], g2 = m.dup_code[m.perm[p[1]]];
    ASSERT_GT(g1, 0);  // rows without twins come second, if at all
    ASSERT_FALSE(g1 == g2);
    (void)g2;
    UnitPair q = m.swap(0, -1, gen);
    ASSERT_TRUE(q == UnitPair({-1, -1}) || (q[1] == 0 && q[0] != 0));
  }
  // Codes are read through the allocation given: in `alloc`, unit 0 holds row 5.
  std::vector<int> alloc = {5, 1, 2, 3, 4, 0};
  EXPECT_EQ(m.swap(0, 1, gen, alloc), (UnitPair{0, 1}));
  EXPECT_EQ(m.swap(0, 1, gen), (UnitPair{-1, -1}));
  // One unit: nothing to draw, no hang.
  Model one = proposal_model({1});
  EXPECT_EQ(one.swap(-1, -1, gen), (UnitPair{-1, -1}));
}

TEST(Search, Helpers) {
  const std::vector<std::pair<int, int>> first = {{1, 0}, {2, 0}, {2, 1}, {3, 0}, {3, 1}, {3, 2}, {4, 0}};
  for (int k = 0; k < 7; k++) {
    int i = -1, j = -1;
    tsmt_pair(k, i, j);
    EXPECT_EQ(std::make_pair(i, j), first[k]) << k;
  }
  // Beyond 46341 units the numbering needs 64-bit arithmetic and exact rounding.
  for (int64_t n : {46342LL, 70000LL, 100000LL}) {
    int i = -1, j = -1;
    tsmt_pair(n * (n - 1) / 2 - 1, i, j);
    EXPECT_EQ(std::make_pair(int64_t(i), int64_t(j)), std::make_pair(n - 1, n - 2));
    tsmt_pair(n * (n - 1) / 2, i, j);
    EXPECT_EQ(std::make_pair(int64_t(i), int64_t(j)), std::make_pair(n, int64_t(0)));
  }
  int64_t f = 0, c = 0;
  static_block(3, 8, 2, f, c);
  EXPECT_EQ(std::make_pair(f, c), std::make_pair(int64_t(2), int64_t(1)));
  static_block(3, 8, 5, f, c);
  EXPECT_EQ(c, 0);
  static_block(10, 4, 1, f, c);  // 3, 3, 2, 2
  EXPECT_EQ(std::make_pair(f, c), std::make_pair(int64_t(3), int64_t(3)));
  static_block(10, 4, 3, f, c);
  EXPECT_EQ(std::make_pair(f, c), std::make_pair(int64_t(8), int64_t(2)));
  EXPECT_EQ(timing_estimate(2.0, 5, 10), 4);
}

TEST(Search, EveryMethodReachesTheEnumeratedOptimum) {
  const double optimum = enumerated_optimum();
  struct Case {
    std::string search;
    int threads, update4, maxit;
    std::string final_line;
  };
  const Case cases[] = {
      {"random", 1, 4, 400, "Final criterion after 400 iterations: "},
      {"random", 1, 40, 400, "Final criterion after 400 iterations: "},
      {"random", 1, 41, 400, "Final criterion after 400 iterations: "},
      {"random", 4, 40, 400, "Final criterion after 400 (mt) iterations: "},
      {"randomwalk", 1, 40, 400, "Final criterion after 400 iterations: "},
      {"tabu", 1, 40, 4, "Final criterion after 4 tabu iterations: "},
      {"tabu+rw", 1, 40, 6, "Final criterion after 6 tabu+rw iterations: "},
      {"tabu", 4, 40, 4, "Final criterion after 4 tabu (mt) iterations: "},
  };
  for (uint32_t seed : {1u, 2u, 3u}) {
    FixedSeed fixed(seed);
    for (const auto& c : cases) {
      Fixture f(kSixPlots, 3);
      OPTIONS o = base_options();
      o.search = c.search;
      o.search_threads = c.threads;
      o.update4 = c.update4;
      o.maxit = c.maxit;
      std::string out = run(f.model, o);
      const std::string what = c.search + " threads " + std::to_string(c.threads) + " seed " + std::to_string(seed);
      EXPECT_NEAR(f.model.crit_best, optimum, 1e-9) << what << "\n" << out;
      EXPECT_LE(f.model.crit_best, f.model.crit_initial) << what;
      EXPECT_LT(max_diff(f.model.Cinv, f.inverse_for(f.model.perm)), 1e-9) << what;
      EXPECT_NEAR(f.model.criterion(o, f.model.Cinv), f.model.crit_best, 1e-9) << what;
      std::vector<int> sorted = f.model.perm;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(sorted, seq0(6)) << what;
      std::vector<std::string> l = lines(out);
      ASSERT_FALSE(l.empty());
      EXPECT_EQ(l.back().rfind(c.final_line, 0), 0u) << what << ": " << l.back();
    }
  }
}

TEST(Dispatch, LinesOfEachMethod) {
  const std::string initial = R"(^Initial criterion = [0-9.]+ \(3 A-equations; rank C 2\)$)";
  const std::string number = "[0-9.]+";
  struct Case {
    std::string search;
    int threads, random_start, time, maxit;
    std::vector<std::string> patterns;  // whole console, line by line
  };
  const std::string loop = "Criterion after tabu loop [0-9]+ is " + number;
  const Case cases[] = {
      {"random", 1, 10, 0, 0, {initial}},
      {"tabu", 1, 10, 5, 0, {initial}},  // maxit 0 wins over time
      {"tabu", 1, 0, 5, 7,
       {initial, "^Sample timing begins: .*", "^Sample timing ends: .*",
        "^Criterion after 5 iterations: " + number + " \\(" + number + " seconds\\)$",
        "^Estimated time for 15 interchanges is [0-9]+ seconds$"}},
      {"random", 1, 10, 0, 5, {initial, "^Final criterion after 5 iterations: " + number + "$"}},
      {"tabu", 1, 10, 0, 2,
       {initial, "^Criterion after 10 initial random iterations: " + number + "$", ".*", ".*", ".*",
        "^Final criterion after 2 tabu iterations: " + number + "$"}},
      {"tabu+rw", 4, 10, 0, 1,
       {initial, "^Criterion after 10 initial random iterations: " + number + "$", "^" + loop + "$",
        "^Hash table size [0-9]+$", "^Final criterion after 1 tabu\\+rw iterations: " + number + "$"}},
      {"Random", 2, 10, 0, 2,
       {initial, "^Hash table size [0-9]+$", "^Final criterion after 2 tabu \\(mt\\) iterations: " + number + "$"}},
      {"random", 2, 10, 0, 3, {initial, "^Final criterion after 3 \\(mt\\) iterations: " + number + "$"}},
  };
  for (const auto& c : cases) {
    Fixture f(kSixPlots, 3);
    OPTIONS o = base_options();
    o.search = c.search;
    o.search_threads = c.threads;
    o.random_start = c.random_start;
    o.time = c.time;
    o.maxit = c.maxit;
    std::vector<std::string> l = lines(run(f.model, o));
    const std::string what = c.search + " maxit " + std::to_string(c.maxit);
    ASSERT_EQ(l.size(), c.patterns.size()) << what;
    for (size_t k = 0; k < l.size(); k++) EXPECT_TRUE(std::regex_match(l[k], std::regex(c.patterns[k]))) << what << ": " << l[k];
    if (c.maxit == 0) {
      EXPECT_EQ(f.model.perm, seq0(6));
      EXPECT_EQ(f.model.crit_best, f.model.crit_initial);
    }
  }
}

TEST(Dispatch, Errors) {
  {
    Fixture f(kSixPlots, 3);
    f.model.Cinv.rank = 0;
    OPTIONS o = base_options();
    console_capture_begin();
    try {
      f.model.optimise(o);
      ADD_FAILURE();
    } catch (const ZkError& e) {
      EXPECT_STREQ(e.what(), "C inverse has rank 0\n");
    }
    EXPECT_EQ(console_capture_end(), "");  // before any criterion is printed
  }
  struct Case {
    std::string setup, search;
    int threads, vm_permute, time;
    bool no_legal;
    std::string message;  // "" when the search must run
  };
  const std::string distinct_rows = "N <- 5; W <- diag(N); S <- diag(N) - 1/N; p <- 1:N";
  const std::string no_legal = "No interchange is possible: no two units may exchange their allocation\n";
  const std::string no_twin =
      "No interchange is possible: every legal pair of units holds identical rows or rows without a twin\n";
  const Case cases[] = {
      {kSixPlots, "random", 1, 0, 0, true, no_legal},
      {kSixPlots, "random", 4, 0, 0, true, no_legal},
      {kSixPlots, "randomwalk", 1, 0, 0, true, no_legal},
      {kSixPlots, "tabu+rw", 1, 0, 0, true, no_legal},
      {kSixPlots, "tabu", 1, 0, 5, true, no_legal},  // the timing run
      {distinct_rows, "random", 1, 0, 0, false, no_twin},
      {distinct_rows, "random", 1, 1, 0, false, ""},
  };
  for (const auto& c : cases) {
    Fixture f(c.setup, 0);
    if (c.no_legal) std::fill(f.model.legal_swaps.packed.begin(), f.model.legal_swaps.packed.end(), 0);
    OPTIONS o = base_options();
    o.search = c.search;
    o.search_threads = c.threads;
    o.vm_permute = c.vm_permute;
    o.time = c.time;
    o.maxit = 20;
    o.criterion = "pev";
    try {
      run(f.model, o);
      EXPECT_EQ(c.message, "") << c.search;
    } catch (const ZkError& e) {
      EXPECT_EQ(e.what(), c.message) << c.search;
    }
    if (c.vm_permute) {
      EXPECT_EQ(f.model.dup_code, std::vector<int>(5, -1));
    }
  }
}

TEST(Tabu, LoopsThatAcceptNothing) {
  struct Case {
    std::string setup, search;
    int threads, localSearch;
    bool no_legal;
  };
  const Case cases[] = {
      {"W <- matrix(1, 1, 1); S <- matrix(2, 1, 1); p <- 1", "tabu", 1, 20, false},  // one unit
      {kSixPlots, "tabu", 1, 20, true},
      {kSixPlots, "tabu", 3, 20, true},
      {kSixPlots, "tabu+rw", 1, 0, false},
  };
  for (const auto& c : cases) {
    Fixture f(c.setup, 0);
    if (c.no_legal) std::fill(f.model.legal_swaps.packed.begin(), f.model.legal_swaps.packed.end(), 0);
    OPTIONS o = base_options();
    o.criterion = "pev";
    o.search = c.search;
    o.search_threads = c.threads;
    o.localSearch = c.localSearch;
    o.maxit = 3;
    const std::vector<int> start = f.model.perm;
    std::vector<std::string> l = lines(run(f.model, o));
    std::vector<std::string> expected;
    for (int it = 0; it < 3; it++) {
      expected.push_back("All moves are tabu in loop " + std::to_string(it) + ".");
      if (c.threads == 1) expected.push_back("Criterion after tabu loop " + std::to_string(it + 1) + " is " + l[2].substr(l[2].rfind(' ') + 1));
    }
    expected.push_back("Hash table size 0");
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(l.begin() + 1, l.end() - 1), expected) << c.search;
    EXPECT_EQ(f.model.perm, start);
  }
}

TEST(Search, DirectCalls) {
  Fixture f(kSixPlots, 3);
  OPTIONS o = base_options();
  o.random_start = 0;
  o.time = 0;
  o.maxit = 0;
  f.model.crit_best = f.model.crit_initial = f.model.criterion(o, f.model.Cinv);
  const Dense<double> before = f.model.Cinv;
  f.model.rs(o);  // no iterations
  EXPECT_EQ(f.model.perm, seq0(6));
  EXPECT_EQ(max_diff(f.model.Cinv, before), 0.0);

  // The random walk with P = 1 moves on every proposal and still ends at the best design seen.
  o.maxit = 50;
  o.P = 1.0;
  f.model.shc(o);
  EXPECT_LE(f.model.crit_best, f.model.crit_initial);
  EXPECT_LT(max_diff(f.model.Cinv, f.inverse_for(f.model.perm)), 1e-9);
  EXPECT_NEAR(f.model.criterion(o, f.model.Cinv), f.model.crit_best, 1e-12);
}

TEST(Search, SingleEntryOptionsFallBackOnOtherDesigns) {
  // Rows carry a treatment and a covariate: the single-entry updates would be
  // wrong here, so the descent must use the general update whatever the option.
  for (int option : {4, 41}) {
    Fixture f("N <- 9; W <- cbind(diag(3)[rep(1:3, 3), ], seq(0.5, 4.5, by = 0.5));"
              "S <- 0.4^abs(outer(1:N, 1:N, '-')) + diag(N); p <- 1:N", 3);
    std::fill(f.model.dup_code.begin(), f.model.dup_code.end(), -1);  // as a variance-model search
    OPTIONS o = base_options();
    o.update4 = option;
    o.maxit = 200;
    run(f.model, o);
    EXPECT_LT(f.model.crit_best, f.model.crit_initial);
    EXPECT_LT(max_diff(f.model.Cinv, f.inverse_for(f.model.perm)), 1e-9) << option;
  }
}

TEST(Search, ErrorsInsideParallelRegionsReachTheCaller) {
  Fixture f(kSixPlots, 3);
  OPTIONS o = base_options();
  o.criterion = "AValue";
  o.maxit = 8;
  for (auto method : {&Model::rsmt, &Model::tsmt}) {
    try {
      console_capture_begin();
      (f.model.*method)(o);
      console_capture_end();
      ADD_FAILURE();
    } catch (const ZkError& e) {
      console_capture_end();
      EXPECT_STREQ(e.what(), "Criterion must be avalue or pev\n");
    }
  }
}

TEST(Search, SingleThreadFormsRestoreTheThreadCount) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(3);
  Fixture f(kSixPlots, 3);
  OPTIONS o = base_options();
  o.maxit = 20;
  console_capture_begin();
  f.model.rs(o);
  EXPECT_EQ(omp_get_max_threads(), 3);
  o.maxit = 1;
  f.model.ts(o);
  console_capture_end();
  EXPECT_EQ(omp_get_max_threads(), 3);
  o.criterion = "bad";
  EXPECT_THROW(f.model.shc(o), ZkError);  // also on the way out through an error
  EXPECT_EQ(omp_get_max_threads(), 3);
  omp_set_num_threads(saved);
}

// Three units, so that the single-thread tabu (pairs (0,1), (0,2), (1,2))
// and the multi-thread one ((1,0), (2,0), (2,1)) examine the same pairs in
// the same order, and with no spread of the tenure nothing is drawn: from
// the same start both must accept the same moves, loop after loop. From the
// optimal design a loop's first move is a worse one and the loop publishes
// nothing; the next loop starts at that design again and must judge its
// moves against it, not against where the previous loop went.
TEST(Tabu, SingleAndMultiThreadFormsAcceptTheSameMoves) {
  r_eval("N <- 3; W <- rbind(c(1, 0), c(0, 1), c(1, 1)); set.seed(5); A <- matrix(rnorm(9), 3);"
         "S <- crossprod(A) + diag(3); p <- 1:3;"
         "starts <- rbind(c(1,2,3), c(1,3,2), c(2,1,3), c(2,3,1), c(3,1,2), c(3,2,1));"
         "aval <- apply(starts, 1, function(q) { Ci <- solve(t(W[q, ]) %*% S %*% W[q, ]);"
         " Ci[1, 1] + Ci[2, 2] - 2 * Ci[1, 2] })");
  const int optimal = INTEGER(r_eval("which.min(aval)"))[0] - 1;
  const int saved = omp_get_max_threads();
  struct Outcome {
    std::vector<int> perm;
    double crit;
    std::vector<std::string> lines;  // "All moves are tabu" and the table size
  };
  auto search = [&](int start, int threads, int team, int maxit, std::string* console = nullptr) {
    Fixture f("p <- starts[" + std::to_string(start + 1) + ", ]", 2);
    std::fill(f.model.dup_code.begin(), f.model.dup_code.end(), -1);  // every pair may interchange
    OPTIONS o = base_options();
    o.search = "tabu";
    o.search_threads = threads;
    o.maxit = maxit;
    o.random_start = 0;
    o.tabuTime = 2;
    o.tabuTimeTol = 0;
    omp_set_num_threads(team);
    const std::string out = run(f.model, o);
    if (console) *console = out;
    Outcome r{f.model.perm, f.model.crit_best, {}};
    for (const std::string& l : lines(out))
      if (l.rfind("All moves", 0) == 0 || l.rfind("Hash table", 0) == 0) r.lines.push_back(l);
    return r;
  };
  for (int start = 0; start < 6; start++) {
    for (int maxit = 1; maxit <= 6; maxit++) {
      std::string console;
      const Outcome single = search(start, 1, 1, maxit, &console);
      if (start == optimal && maxit == 1) {
        // The first loop published nothing: it ends at the initial criterion.
        auto after = [&](const std::string& tag) {
          const size_t at = console.find(tag);
          return at == std::string::npos ? -1.0 : std::stod(console.substr(at + tag.size()));
        };
        EXPECT_EQ(after("Criterion after tabu loop 1 is "), after("Initial criterion = ")) << console;
      }
      for (int team : {1, 3}) {
        const Outcome multi = search(start, 3, team, maxit);
        const std::string what =
            "start " + std::to_string(start) + " loops " + std::to_string(maxit) + " team " + std::to_string(team);
        EXPECT_EQ(multi.perm, single.perm) << what;
        EXPECT_NEAR(multi.crit, single.crit, 1e-12) << what;
        EXPECT_EQ(multi.lines, single.lines) << what;
      }
    }
  }
  omp_set_num_threads(saved);
}
