/*
 * Checks Model::swap_blocks, which fills a packed symmetric table saying which pairs of data units
 * may be interchanged, against a pair-by-pair reading of the same R frame. Each frame is built
 * from R code by frame(), and swap_formula() builds a swap formula of plain id factors. table_of()
 * runs swap_blocks under a chosen OpenMP team size and returns the packed entries. naive_table()
 * states the rule: two distinct units are legal when every named column agrees between them and
 * the lower-numbered unit's "..resolve" is not zero, and always when no names are given. Further
 * tests cover the messages, earlier tables kept on failure, and equal tables across thread counts.
 */
#include "test_support.h"
#include "data.h"
#include "embedded_r.h"
#include "members.h"
#include "memory.h"
#include "model.h"
#include "zkerror.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Factor names by structure group, then term, then factor.
using Names = std::vector<std::vector<std::vector<std::string>>>;

// A swap formula as the formula reader builds one: plain groups of terms
// whose factors carry the given names.
std::unique_ptr<Formula> swap_formula(const Names& groups) {
  // Terms and groups are built under unique_ptr and released only as they are pushed, so the raw
  // pointers go straight into the formula's vectors.
  auto f = std::make_unique<Formula>();
  for (const auto& grp : groups) {
    std::vector<Term*> ts;
    for (const auto& tm : grp) {
      std::vector<Factor*> fs;
      std::string label;
      // Each name becomes a Factor with the "id" constructor and model, so only the column it
      // names matters to the test.
      for (const std::string& name : tm) {
        FAC_INFO info;
        info.name = name;
        info.base_name = name;
        info.constructor = "id";
        info.model = "id";
        fs.push_back((new Factor)->fresh(info));
        // Names within one term are joined with ':', e.g. {"A", "f"} gives the label "A:f".
        label += (label.empty() ? "" : ":") + name;
      }
      auto t = std::make_unique<Term>();
      t->add_term(fs, label, 0);
      ts.push_back(t.release());
    }
    auto g = std::make_unique<Struc_grp>();
    std::vector<STR_INFO> infos;
    known_struct<double> known;
    STR_INFO outer;
    // Empty structure infos, a default known_struct and a default outer info make a plain group
    // holding just these terms.
    g->fresh(ts, infos, known, outer);
    f->struc_grps.push_back(g.release());
  }
  return f;
}

// A data frame with the attributes the data table requires, from R code
// that builds the frame `d`.
SEXP frame(const std::string& code) {
  // local() keeps the code's variables out of R's global environment; setting 'keep' and 'rkeep'
  // to 1L gives the attributes DATA::init requires, and d is the value returned.
  return r_eval("local({" + code + "; attr(d, 'keep') <- 1L; attr(d, 'rkeep') <- 1L; d})");
}

// Runs f with the OpenMP default team size set to `threads`.
void with_threads(int threads, const std::function<void()>& f) {
  // The previous default team size is put back once f returns, so later tests start from the
  // runtime's own setting.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  f();
  omp_set_num_threads(saved);
}

// One cell as stored by R, classified without the data table.
struct Cell {
  // In R an NA real is a NaN with a special payload, so missing and nan never both hold: nan is
  // set only for NaNs that R_IsNA rejects.
  bool missing;  // R's NA (integer or real)
  bool nan;      // a NaN that is not NA
  double v;
};

// Finds the column by a linear scan of the names attribute. Integer columns, factors among them,
// report NA_INTEGER as missing and are never NaN; every other column is read as REAL. An unknown
// name records a non-fatal test failure and returns a plain 0.
Cell cell(SEXP df, const std::string& name, int r) {
  SEXP nm = Rf_getAttrib(df, R_NamesSymbol);
  for (int j = 0; j < Rf_length(nm); j++) {
    if (name != CHAR(STRING_ELT(nm, j))) continue;
    SEXP col = VECTOR_ELT(df, j);
    if (TYPEOF(col) == INTSXP) {
      const int v = INTEGER(col)[r];
      return {v == NA_INTEGER, false, static_cast<double>(v)};
    }
    const double v = REAL(col)[r];
    const bool na = R_IsNA(v) != 0;
    return {na, std::isnan(v) && !na, v};
  }
  ADD_FAILURE() << "no column " << name;
  return {false, false, 0};
}

// Two missing values agree; a NaN agrees with nothing.
bool agree(const Cell& a, const Cell& b) {
  // NaN disagrees even with itself; NA agrees only with NA; other values compare with exact ==, so
  // 0.1 + 0.2 differs from 0.3.
  if (a.nan || b.nan) return false;
  if (a.missing || b.missing) return a.missing && b.missing;
  return a.v == b.v;
}

// The legality rule pair by pair over the full square, read straight from R.
std::vector<std::vector<int>> naive_table(SEXP df, const std::vector<std::string>& names) {
  // The unit count is the length of the first column.
  const int n = Rf_length(VECTOR_ELT(df, 0));
  std::vector<std::vector<int>> t(n, std::vector<int>(n, 0));
  for (int a = 0; a < n; a++)
    for (int b = 0; b < n; b++) {
      // The diagonal stays 0: a unit is never interchanged with itself.
      if (a == b) continue;
      // The rule is symmetric, and "..resolve" is always read at the lower index lo, whichever of
      // a and b that is.
      const int hi = std::max(a, b), lo = std::min(a, b);
      bool legal = true;
      // With no names every off-diagonal pair is legal and "..resolve" is not read at all.
      if (!names.empty()) {
        for (const std::string& name : names) legal = legal && agree(cell(df, name, hi), cell(df, name, lo));
        const Cell w = cell(df, "..resolve", lo);
        // Only an exact 0 at the lower unit forbids; NA and NaN in "..resolve" count as non-zero.
        legal = legal && (w.missing || w.nan || w.v != 0);
      }
      t[a][b] = legal ? 1 : 0;
    }
  return t;
}

// All factor names in formula order, with repeats kept.
std::vector<std::string> flat(const Names& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups)
    for (const auto& t : g) out.insert(out.end(), t.begin(), t.end());
  return out;
}

// Each test's R objects are released in TearDown, so frames from one test never outlive it.
class SwapBlocksTest : public ::testing::Test {
protected:
  void TearDown() override { r_release_all(); }

  // The table swap_blocks builds for the frame and the names.
  std::vector<int> table_of(SEXP& df, const Names& groups, int threads = 4) {
    // DATA is initialised straight from the R frame, with no copy made by the test.
    DATA data;
    data.init(df);
    *data.mv_ind() = -1e-37;
    std::unique_ptr<Formula> swap = swap_formula(groups);
    Model m;
    with_threads(threads, [&] { m.swap_blocks(*swap, data); });
    // The table must have one row per data unit and hold its packed lower triangle, n(n+1)/2
    // entries.
    EXPECT_EQ(m.legal_swaps.nrow, data.nrow());
    EXPECT_EQ(m.legal_swaps.packed.size(), Dsym<int>::packed_length(data.nrow()));
    return plain(m.legal_swaps.packed);
  }
};

// 61 units with zeros, NA and NaN in "..resolve", and missing values and
// NaNs in the named columns. The first column "w", with other zeros, takes
// no part unless named.
const char* kUnits =
    "set.seed(7); n <- 61;"
    "d <- data.frame(w = sample(c(0, 1), n, TRUE),"
    "  A = sample(c(1:3, NA), n, TRUE), f = factor(sample(c('u', 'v'), n, TRUE)),"
    "  x = sample(c(0.5, -1.5, NA, NaN), n, TRUE, prob = c(5, 5, 1, 1)),"
    "  ..resolve = sample(c(0, 1, 2.5, NA, NaN), n, TRUE, prob = c(3, 4, 2, 1, 1)), check.names = FALSE)";

}  // namespace

// Every case is compared entry by entry with the naive table, at 1 and at 4 threads.
TEST_F(SwapBlocksTest, TableFollowsTheRuleForEveryPair) {
  SEXP df = frame(kUnits);
  const Names cases[] = {
      {},
      {{{"A"}}},
      {{{"A"}}, {{"x"}}},
      {{{"A", "f"}}},
      {{{"f"}, {"x"}}, {{"A"}}},
      {{{"x"}}},
      {{{"w"}}},
      {{{"..resolve"}}},
  };
  for (const Names& c : cases) {
    const std::vector<std::string> names = flat(c);
    const auto want = naive_table(df, names);
    for (int threads : {1, 4}) {
      const std::vector<int> got = table_of(df, c, threads);
      const int n = static_cast<int>(want.size());
      // For the 61 units the packed length is 61 * 62 / 2 = 1891.
      ASSERT_EQ(got.size(), static_cast<size_t>(n) * (n + 1) / 2);
      int legal = 0;
      for (int a = 0; a < n; a++)
        for (int b = 0; b < n; b++) {
          // Both (a, b) and (b, a) are looked up, so the packed index must give the same entry for
          // either order.
          const int v = got[Dsym<int>::index(a, b)];
          // Counts each unordered pair once, from the strictly lower triangle.
          legal += a > b ? v : 0;
          ASSERT_EQ(v, want[a][b]) << "units " << a << ", " << b << ", " << names.size() << " names, "
                                   << threads << " threads";
        }
      // Without names all 61 * 60 / 2 = 1830 pairs must be legal; with "A" alone at least one must
      // be, so that case does not pass by being all zeros.
      if (names.empty()) {
        EXPECT_EQ(legal, n * (n - 1) / 2);
      } else if (names == std::vector<std::string>{"A"}) {
        EXPECT_GT(legal, 0);
      }
    }
  }
}

// A name repeated within a group, or across groups, gives the same table as naming it once.
TEST_F(SwapBlocksTest, RepeatedNamesDecideNothingNew) {
  SEXP df = frame(kUnits);
  EXPECT_EQ(table_of(df, {{{"A"}, {"A"}}}), table_of(df, {{{"A"}}}));
  EXPECT_EQ(table_of(df, {{{"x", "A"}}, {{"x"}}}), table_of(df, {{{"A"}}, {{"x"}}}));
}

// Small frames with the table written out: rows (0), (1,0), (2,0) (2,1) (2,2).
// The first column "w" holds zeros where "..resolve" does not, and the other
// way round: only "..resolve" decides.
TEST_F(SwapBlocksTest, ResolveColumnMissingValuesAndEdgeSizes) {
  struct Case {
    const char* what;
    std::string code;
    Names names;
    std::vector<int> want;
  };
  // Closes each data.frame with "..resolve" set to 1L for every unit, so only the named columns
  // decide.
  const std::string resolve = ", ..resolve = 1L, check.names = FALSE)";
  // Traced for the first case: "..resolve" is 1, 0, 2 and A agrees everywhere; (1,0) and (2,0)
  // have lower unit 0 with value 1, so they are legal, while (2,1) has lower unit 1 with value 0,
  // so it is not, giving {0, 1, 0, 1, 0, 0}.
  const Case cases[] = {
      {"lower unit 0 in ..resolve forbids, higher unit 0 does not",
       "d <- data.frame(w = c(0, 1, 0), A = c(4L, 4L, 4L), ..resolve = c(1, 0, 2), check.names = FALSE)",
       {{{"A"}}}, {0, 1, 0, 1, 0, 0}},
      {"..resolve anywhere among the columns",
       "d <- data.frame(..resolve = c(1, 0, 2), A = c(4L, 4L, 4L), check.names = FALSE)", {{{"A"}}},
       {0, 1, 0, 1, 0, 0}},
      {"without names ..resolve is not consulted",
       "d <- data.frame(w = 1, A = 1:3, ..resolve = c(0, 0, 0), check.names = FALSE)", {}, {0, 1, 0, 1, 1, 0}},
      {"NA and NaN in ..resolve count as non-zero",
       "d <- data.frame(w = 0, A = 2L, ..resolve = c(NA, NaN, 0), check.names = FALSE)", {{{"A"}}},
       {0, 1, 0, 1, 1, 0}},
      {"integer ..resolve, NA non-zero",
       "d <- data.frame(w = 0L, A = 2L, ..resolve = c(NA, 0L, 1L), check.names = FALSE)", {{{"A"}}},
       {0, 1, 0, 1, 0, 0}},
      {"two missing values agree", "d <- data.frame(w = 1, A = c(NA, NA, 1L)" + resolve, {{{"A"}}},
       {0, 1, 0, 0, 0, 0}},
      {"NaN agrees with nothing, NA not with NaN", "d <- data.frame(w = 1, x = c(NaN, NaN, NA)" + resolve,
       {{{"x"}}}, {0, 0, 0, 0, 0, 0}},
      {"real values compared exactly", "d <- data.frame(w = 1, x = c(0.1 + 0.2, 0.3, 0.3)" + resolve,
       {{{"x"}}}, {0, 0, 0, 0, 1, 0}},
      {"one unit", "d <- data.frame(w = 0, A = 1L, ..resolve = 0, check.names = FALSE)", {{{"A"}}}, {0}},
      {"no units", "d <- data.frame(w = numeric(0), A = integer(0), ..resolve = integer(0))", {{{"A"}}}, {}},
  };
  // Each case runs at 1 and at 3 threads; with three units the larger team has about one row per
  // thread.
  for (const Case& c : cases) {
    SEXP df = frame(c.code);
    EXPECT_EQ(table_of(df, c.names, 1), c.want) << c.what;
    EXPECT_EQ(table_of(df, c.names, 3), c.want) << c.what;
  }
}

TEST_F(SwapBlocksTest, ThreadCountsGiveTheSameTable) {
  // 203 units and team sizes 2, 3, 8 and 13, none of which divides 203, so rows split unevenly
  // among the threads.
  SEXP df = frame(
      "set.seed(11); n <- 203;"
      "d <- data.frame(w = sample(0:3, n, TRUE), A = sample(1:4, n, TRUE), B = sample(1:2, n, TRUE),"
      "  ..resolve = 1L, check.names = FALSE)");
  const Names names = {{{"A"}, {"B"}}};
  const std::vector<int> one = table_of(df, names, 1);
  for (int threads : {2, 3, 8, 13}) EXPECT_EQ(table_of(df, names, threads), one) << threads << " threads";
  // The table with no names, where "..resolve" is not read, must also match across team sizes.
  const std::vector<int> empty = table_of(df, {}, 1);
  EXPECT_EQ(table_of(df, {}, 6), empty);
}

// Every failure is raised before the table is touched, whatever the team size.
TEST_F(SwapBlocksTest, MessagesAndTheTableLeftAsItWas) {
  struct Case {
    std::string code;
    Names names;
    std::string message;
  };
  // A missing "..resolve" is reported even with no names; non-numeric columns are numbered from 1
  // in the message, e.g. s is column 3.
  const Case cases[] = {
      {"d <- data.frame(w = 1:3, A = 1:3)", {}, "The data have no column \"..resolve\", which says which units may be interchanged\n"},
      {"d <- data.frame(w = 1:3, A = 1:3)", {{{"B"}}}, "The data have no column \"..resolve\", which says which units may be interchanged\n"},
      {"d <- data.frame(w = 1:3, A = 1:3, ..resolve = 1L, check.names = FALSE)", {{{"A"}}, {{"B"}}},
       "Factor B of the swap formula is not a data column\n"},
      {"d <- data.frame(w = 1:2, ..resolve = 1L, check.names = FALSE)", {{{"a"}}},
       "Factor a of the swap formula is not a data column\n"},
      {"d <- data.frame(w = 1:3, A = 1:3, s = c('p', 'q', 'p'), ..resolve = 1L, check.names = FALSE)",
       {{{"A", "s"}}}, "Data column 3 (s) is neither INT nor REAL; coerce to factor?\n"},
      {"d <- data.frame(w = 1:3, L = c(TRUE, FALSE, TRUE), ..resolve = 1L, check.names = FALSE)",
       {{{"L"}}}, "Data column 2 (L) is neither INT nor REAL; coerce to factor?\n"},
      {"d <- data.frame(w = 1, A = 1L, ..resolve = c('p', 'q', 'r'), check.names = FALSE)", {{{"A"}}},
       "Data column 3 (..resolve) is neither INT nor REAL; coerce to factor?\n"},
      // One unit forms no pair, yet a name the data lacks is still reported.
      {"d <- data.frame(w = 1, ..resolve = 1L, check.names = FALSE)", {{{"B"}}},
       "Factor B of the swap formula is not a data column\n"},
  };
  // Data and formula are built once per case; each team size gets a fresh Model whose table is
  // preset to 2 units of 7s, which must survive the failure.
  for (const Case& c : cases) {
    SEXP df = frame(c.code);
    DATA data;
    data.init(df);
    std::unique_ptr<Formula> swap = swap_formula(c.names);
    for (int threads : {1, 4}) {
      Model m;
      m.legal_swaps = Dsym<int>(2, {7, 7, 7});
      with_threads(threads, [&] { EXPECT_EQ(error_of([&] { m.swap_blocks(*swap, data); }), c.message); });
      EXPECT_EQ(m.legal_swaps.nrow, 2);
      EXPECT_EQ(plain(m.legal_swaps.packed), (std::vector<int>{7, 7, 7}));
    }
  }
}

TEST_F(SwapBlocksTest, UnnamedColumnsAreNotRead) {
  // Column w is text but is never named, so it is never read. With A = 1, 1, 2 only the pair (1,0)
  // agrees.
  SEXP df = frame("d <- data.frame(w = c('p', 'q', 'r'), A = c(1L, 1L, 2L), ..resolve = 1L, check.names = FALSE)");
  EXPECT_EQ(table_of(df, {}), (std::vector<int>{0, 1, 0, 1, 1, 0}));
  EXPECT_EQ(table_of(df, {{{"A"}}}), (std::vector<int>{0, 1, 0, 0, 0, 0}));
  // Without names "..resolve" is not consulted, so even a text "..resolve" raises nothing.
  SEXP text = frame("d <- data.frame(w = 1, ..resolve = c('p', 'q', 'r'), check.names = FALSE)");
  EXPECT_EQ(table_of(text, {}), (std::vector<int>{0, 1, 0, 1, 1, 0}));
}

TEST_F(SwapBlocksTest, ReplacesAnEarlierTable) {
  // A 3-unit earlier table is replaced outright by the 2-unit one; its extra entries leave nothing
  // behind.
  SEXP df = frame("d <- data.frame(w = 1, A = c(1L, 1L), ..resolve = 1L, check.names = FALSE)");
  DATA data;
  data.init(df);
  std::unique_ptr<Formula> swap = swap_formula({{{"A"}}});
  Model m;
  m.legal_swaps = Dsym<int>(3, {5, 5, 5, 5, 5, 5});
  m.swap_blocks(*swap, data);
  EXPECT_EQ(m.legal_swaps.nrow, 2);
  EXPECT_EQ(plain(m.legal_swaps.packed), (std::vector<int>{0, 1, 0}));
}

// On a machine of 8 GB the table of 100,000 units (20 GB) is refused before
// it is taken; the earlier table stays.
TEST_F(SwapBlocksTest, TableBeyondMemoryIsRefused) {
  // 100,000 units make 100000 * 100001 / 2, about 5.0e9 packed entries, which the message reports
  // as 20 GB.
  SEXP df = frame("d <- data.frame(w = 1, ..resolve = rep(1L, 100000), check.names = FALSE)");
  DATA data;
  data.init(df);
  std::unique_ptr<Formula> swap = swap_formula({});
  Model m;
  m.legal_swaps = Dsym<int>(2, {0, 1, 0});
  set_memory_limit(8e9);
  EXPECT_EQ(error_of([&] { m.swap_blocks(*swap, data); }),
            "The legal-interchange table of 100000 units needs 20 GB of memory; the process can get 8 GB\n");
  // The limit is set back to 0 before the check, so the process-wide limit does not carry into
  // later tests.
  set_memory_limit(0);
  EXPECT_EQ(plain(m.legal_swaps.packed), (std::vector<int>{0, 1, 0}));
}
