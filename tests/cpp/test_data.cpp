/*
 * Tests of DATA, which binds an R data frame made in the embedded R session and reads its integer,
 * real and factor columns as doubles, turning R's NA into the missing-value marker written through
 * mv_ind(). Each test evaluates R code with r_eval, calls init on the resulting SEXP, sets the
 * marker after init and before any read, then checks cell, column, record and count readers
 * against hand-worked values. init needs the 'keep' and 'rkeep' attributes, which FIXTURE sets
 * itself and frame() adds to any other frame. Failures are compared as exact message text through
 * error_of, so the wording of each error is part of what is tested.
 */
#include "test_support.h"
#include "boundary.h"
#include "console.h"
#include "data.h"
#include "embedded_r.h"
#include "zkerror.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {
// Missing-value marker used by most tests; a real datum equal to it is read as missing too, as the
// uniqueCount case with -1e-37 shows.
const double MV = -1e-37;
// A NaN that is not R's NA: R marks NA with a particular NaN, so only R_IsNA tells the two apart,
// and same_cell relies on that.
const double NaN = std::nan("");

// Four rows: an integer column with NA, a real column with NA and a NaN that
// is not NA, a factor, and a compact (ALTREP) integer sequence.
const char* FIXTURE =
    "d <- data.frame(a = c(1L, 2L, NA, 2L), x = c(1.5, NA, NaN, -2),"
    "  f = factor(c('u', 'v', 'u', 'w')), ..resolve = 1:4, check.names = FALSE);"
    "attr(d$f, 'inAval') <- 2L;"
    "attr(d, 'keep') <- c(1L, 0L, 3L, -1L);"
    "attr(d, 'rkeep') <- c(2L, 4L, NA);"
    "attr(d, 'mvUnits') <- c(3, 1);"
    "d";

// Fixture cells, with `m` for a missing value.
std::vector<std::vector<double>> fixture_rows(double m) {
  // Entry [r][j] is the value read at row r, column j: integer and real NA both become m, the NaN
  // in x stays a NaN, the factor gives its level codes (u 1, v 2, w 3), and ..resolve gives 1 to
  // 4.
  return {{1, 1.5, 1, 1}, {2, m, 2, 2}, {m, NaN, 1, 3}, {2, -2, 3, 4}};
}

// A data frame with the attributes the table requires, from R code that
// builds the frame `d`.
SEXP frame(const std::string& code) {
  // local() keeps `d` out of the global environment; keep and rkeep are set after the caller's
  // code, so they replace any the code set. Both are 1L, so is_keep and recKeep accept only entry
  // 0.
  return r_eval("local({" + code + "; attr(d, 'keep') <- 1L; attr(d, 'rkeep') <- 1L; d})");
}

// Equal as read: NaN matches only NaN, and never R's NA.
bool same_cell(double got, double want) {
  // A wanted NaN must come back as a NaN other than NA, so NA read where NaN belongs fails;
  // markers are plain numbers and compare with ==.
  if (std::isnan(want)) return std::isnan(got) && !R_IsNA(got);
  return got == want;
}

// Distinct non-missing values by pairwise comparison, all NaNs one value.
int naive_distinct(const std::vector<double>& v, double mv) {
  std::vector<double> seen;
  for (double x : v) {
    // Values equal to the marker are skipped, so callers turn NA into the marker first.
    if (x == mv) continue;
    bool found = false;
    // == is false between NaNs, so NaN meeting NaN is matched explicitly; 0 and -0 compare equal
    // and count once, so c(Inf, -Inf, NaN, Inf, 0, -0) gives 4.
    for (double s : seen) found = found || s == x || (std::isnan(s) && std::isnan(x));
    if (!found) seen.push_back(x);
  }
  return static_cast<int>(seen.size());
}
}  // namespace

TEST(Data, ReadsEveryCellConvertedWithTheMarker) {
  SEXP df = r_eval(FIXTURE);
  // Two markers, so the reads must use the value held in mv_ind() at the time rather than a fixed
  // one.
  for (double m : {MV, -99.0}) {
    DATA d;
    d.init(df);
    *d.mv_ind() = m;
    const auto rows = fixture_rows(m);
    const std::vector<std::string> names = {"a", "x", "f", "..resolve"};
    ASSERT_EQ(d.nrow(), 4);
    ASSERT_EQ(d.ncol(), 4);
    EXPECT_EQ(d.names, names);
    // All four columns copied at once, to be checked cell by cell against the single-column read.
    const auto copies = d.colVectors(names);
    ASSERT_EQ(copies.size(), 4u);
    for (int j = 0; j < 4; j++) {
      const auto col = d.colVector(names[j]);
      ASSERT_EQ(col.size(), 4u);
      ASSERT_EQ(copies[j].size(), 4u);
      for (int r = 0; r < 4; r++) {
        EXPECT_TRUE(same_cell(col[r], rows[r][j])) << "colVector " << r << "," << j << " m=" << m;
        EXPECT_TRUE(same_cell(copies[j][r], rows[r][j])) << "colVectors " << r << "," << j;
        EXPECT_TRUE(same_cell(d.d_elem(r, j), rows[r][j])) << "d_elem " << r << "," << j;
      }
    }
    for (int r = 0; r < 4; r++) {
      const auto rec = d.record(r);
      ASSERT_EQ(rec.size(), 4u);
      for (int j = 0; j < 4; j++) EXPECT_TRUE(same_cell(rec[j], rows[r][j])) << "record " << r << "," << j;
      // Indices may repeat and come in any order: for row 2 this is {3, m, 3}. No NaN sits in
      // columns 0 or 3, so plain equality is enough here.
      const auto part = d.part_record(r, {3, 0, 3});
      EXPECT_EQ(part, (std::vector<double>{rows[r][3], rows[r][0], rows[r][3]}));
    }
  }
}

TEST(Data, ColumnCopiesFollowTheNamesInOrder) {
  SEXP df = r_eval(FIXTURE);
  DATA d;
  d.init(df);
  *d.mv_ind() = MV;
  // A repeated name yields a second copy of the same column; row 2 of a, NA in R, reads as MV.
  const auto copies = d.colVectors({"..resolve", "a", "..resolve"});
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(copies[0], (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(copies[1], (std::vector<double>{1, 2, MV, 2}));
  EXPECT_EQ(copies[2], copies[0]);
  // No names, no copies.
  EXPECT_TRUE(d.colVectors({}).empty());
}

TEST(Data, InitHoldsCountsNamesAndAttributes) {
  SEXP df = r_eval(FIXTURE);
  DATA d;
  d.init(df);
  // Since d keeps the address of df, df has to outlive every read through d.
  EXPECT_EQ(d.frame, &df);  // bound to the caller's variable, not a copy
  EXPECT_EQ(d.lenKeep(), 4);
  // keep is c(1, 0, 3, -1): 3 reads as 1 and -1 as 0, so only positive entries count as kept.
  EXPECT_EQ((std::vector<int>{d.is_keep(0), d.is_keep(1), d.is_keep(2), d.is_keep(3)}),
            (std::vector<int>{1, 0, 1, 0}));
  EXPECT_EQ(d.recKeep(0), 1);
  // rkeep c(2, 4, NA) reads one lower, from 1-based to 0-based: 2 gives 1, 4 gives 3.
  EXPECT_EQ(d.recKeep(1), 3);
  EXPECT_EQ(d.recKeep(2), NA_INTEGER);  // a missing record number stays missing
  // mvUnits c(3, 1) also reads one lower, giving {2, 0}.
  EXPECT_EQ(d.mvrec(), (std::vector<int>{2, 0}));

  struct Case {
    std::string code;
    int rows;
    std::vector<int> mv_units;
  };
  // Row names do not matter; mvUnits 2.7 is cut to 2 and then lowered to 1 while NA stays
  // NA_INTEGER; a zero-row frame and a list with compact row names but no class are both accepted.
  const Case cases[] = {
      {"d <- data.frame(a = 1:3)", 3, {}},
      {"d <- data.frame(a = 1:2, row.names = c('p', 'q')); attr(d, 'mvUnits') <- 5L", 2, {4}},
      {"d <- data.frame(a = 1:2); attr(d, 'mvUnits') <- c(2.7, NA)", 2, {1, NA_INTEGER}},
      {"d <- data.frame(a = integer(0))", 0, {}},
      {"d <- structure(list(a = 1:3), row.names = c(NA, -3L))", 3, {}},  // a plain list
  };
  for (const auto& c : cases) {
    SEXP f = frame(c.code);
    DATA t;
    t.init(f);
    EXPECT_EQ(t.nrow(), c.rows) << c.code;
    EXPECT_EQ(t.ncol(), 1) << c.code;
    EXPECT_EQ(t.mvrec(), c.mv_units) << c.code;
  }
}

TEST(Data, RebindAndClear) {
  SEXP big = r_eval(FIXTURE);
  SEXP small = frame("d <- data.frame(z = c(7, 8))");
  DATA d;
  d.init(big);
  // The second init replaces the counts, names and attributes of the first frame; nothing carries
  // over.
  d.init(small);
  EXPECT_EQ(d.nrow(), 2);
  EXPECT_EQ(d.ncol(), 1);
  EXPECT_EQ(d.names, (std::vector<std::string>{"z"}));
  EXPECT_EQ(d.record(1), (std::vector<double>{8}));
  EXPECT_TRUE(d.mvrec().empty());
  d.clear();
  EXPECT_EQ(d.nrow(), 0);
  EXPECT_EQ(d.ncol(), 0);
  EXPECT_TRUE(d.names.empty());
  // After clear the table has no rows, so a read is out of range rather than a read of stale data.
  EXPECT_EQ(error_of([&] { d.record(0); }), "Internal error: data row 0 out of range (0 rows)\n");
}

TEST(Data, ColumnLookUpIsExactAndFirstMatch) {
  SEXP df = frame("d <- data.frame(a = 1:2, b = 3:4, a = 5:6, check.names = FALSE)");
  DATA d;
  d.init(df);
  // With duplicate names, the first column of that name answers.
  EXPECT_EQ(d.colIndex("a"), 0);
  EXPECT_EQ(d.colIndex("b"), 1);
  EXPECT_EQ(d.colIndices({"b", "a", "b"}), (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(d.colVector("a"), (std::vector<double>{1, 2}));
  // Matching is exact: a different case, a trailing space and the empty name each fail.
  for (const char* name : {"A", "a ", ""})
    EXPECT_EQ(error_of([&] { d.colIndex(name); }), std::string("Internal error: ") + name + " not found in data\n");
}

TEST(Data, UniqueCountSkipsMissingAndCountsNaNOnce) {
  struct Case {
    std::string values;
    int count;
  };
  // Factor codes 1, 2, 1, 3 give 3; c(NaN, 1, NaN, 2, NA, 1) gives NaN, 1 and 2, so 3; all-NA
  // columns give 0.
  const Case cases[] = {
      {"c(1L, 2L, NA, 2L)", 2},
      {"c(1, 2, NA, 2)", 2},
      {"c(NA_integer_, NA_integer_)", 0},
      {"c(NA_real_, NA_real_)", 0},
      {"integer(0)", 0},
      {"c(-1e-37, 1, 1)", 1},  // a genuine value equal to the marker counts as missing
      {"factor(c('u', 'v', 'u', 'w'))", 3},
      {"c(NaN, 1, NaN, 2, NA, 1)", 3},
      {"c(NaN, NaN, NaN)", 1},
      {"c(Inf, -Inf, NaN, Inf, 0, -0)", 4},
  };
  for (const auto& c : cases) {
    SEXP df = frame("d <- data.frame(v = " + c.values + ")");
    DATA d;
    d.init(df);
    *d.mv_ind() = MV;
    EXPECT_EQ(d.uniqueCount("v"), c.count) << c.values;
  }
}

TEST(Data, UniqueCountMatchesPairwiseCountOnLargeColumns) {
  // Many NaNs among the values: a sort without a strict order on them may
  // scramble or overrun; the count must match a pairwise one.
  const char* pools[] = {"c(1:30, NA, NaN, -1e-37, Inf)", "c(NaN, NaN, NaN, 2.5, NA)", "c(1:300 / 7, NaN)"};
  for (const char* pool : pools) {
    // set.seed makes the 3000 draws with replacement the same on each run, so a failure can be
    // repeated.
    SEXP df = frame(std::string("set.seed(11); d <- data.frame(v = sample(") + pool + ", 3000, TRUE))");
    DATA d;
    d.init(df);
    *d.mv_ind() = MV;
    // Every pool is of type double, so REAL applies; the raw column is read straight from R,
    // bypassing DATA.
    SEXP col = VECTOR_ELT(df, 0);
    std::vector<double> raw(REAL(col), REAL(col) + XLENGTH(col));
    // Mirrors DATA's conversion so both counts see the same values; a drawn -1e-37 is then missing
    // for both.
    for (double& x : raw)
      if (R_IsNA(x)) x = MV;
    EXPECT_EQ(d.uniqueCount("v"), naive_distinct(raw, MV)) << pool;
  }
}

TEST(Data, LevelCount) {
  SEXP df = r_eval(FIXTURE);
  DATA d;
  d.init(df);
  *d.mv_ind() = MV;
  // levelCount counts records whose value equals the given code: f is 1, 2, 1, 3, so code 1 occurs
  // twice and code 3 once; a is 1, 2, NA, 2, so code 2 occurs twice; no x equals 0.
  EXPECT_EQ(d.levelCount("f", 1), 2);
  EXPECT_EQ(d.levelCount("f", 3), 1);
  EXPECT_EQ(d.levelCount("a", 2), 2);
  EXPECT_EQ(d.levelCount("x", 0), 0);
}

TEST(Data, InAvalue) {
  SEXP df = r_eval(FIXTURE);
  DATA d;
  d.init(df);
  EXPECT_EQ(d.inAvalue("f"), 2);
  EXPECT_EQ(d.inAvalue("a"), 0);     // column without the attribute
  EXPECT_EQ(d.inAvalue("nope"), 0);  // no such column: no error

  struct Case {
    std::string value;
    int result;
    std::string message;
  };
  // A vector gives its first element (3 from c(3L, 9L)), TRUE gives 1, and text is read as R reads
  // numbers, surrounding blanks included; text that is no number, a list and an empty vector each
  // fail.
  const Case cases[] = {
      {"c(3L, 9L)", 3, ""},
      {"TRUE", 1, ""},
      // Every number the engine reads follows one rule: R's, text included.
      {"2", 2, ""},
      {"'1'", 1, ""},
      {"' 4 '", 4, ""},
      {"'x'", 0, "The \"inAval\" attribute of data column v is not a number\n"},
      {"list(1)", 0, "The \"inAval\" attribute of data column v must be an integer value\n"},
      {"integer(0)", 0, "The \"inAval\" attribute of data column v must be an integer value\n"},
  };
  for (const auto& c : cases) {
    SEXP f = frame("d <- data.frame(v = 1:2); attr(d$v, 'inAval') <- " + c.value);
    DATA t;
    t.init(f);
    // Starts at -1 so a result that was never assigned cannot pass as 0.
    int got = -1;
    EXPECT_EQ(error_of([&] { got = t.inAvalue("v"); }), c.message) << c.value;
    if (c.message.empty()) {
      EXPECT_EQ(got, c.result) << c.value;
    }
  }
}

TEST(Data, PrintShowsAtMostTenRecords) {
  SEXP df = frame("d <- data.frame(a = c(1L, NA, 3L), x = c(2.5, -1, 1e3))");
  DATA d;
  d.init(df);
  *d.mv_ind() = MV;
  console_capture_begin();
  d.print();
  // The NA in a is the marker -1e-37, which at two decimals prints as -0.00; each value takes a
  // field of nine characters.
  EXPECT_EQ(console_capture_end(),
            "RAWDATA\n"
            "Dimensions: 3 rows x 2 columns\n"
            "Names: a x\n"
            "First 10 records:\n"
            "     1.00     2.50\n"
            "    -0.00    -1.00\n"
            "     3.00  1000.00\n");

  SEXP long_df = frame("d <- data.frame(i = 1:25)");
  // Rebinding d to a 25-row frame; only rows 1 to 10 are printed.
  d.init(long_df);
  console_capture_begin();
  d.print();
  std::string out = console_capture_end();
  std::string expected = "RAWDATA\nDimensions: 25 rows x 1 columns\nNames: i\nFirst 10 records:\n";
  for (const char* line : {"     1.00", "     2.00", "     3.00", "     4.00", "     5.00", "     6.00",
                           "     7.00", "     8.00", "     9.00", "    10.00"})
    expected += std::string(line) + "\n";
  EXPECT_EQ(out, expected);

  SEXP empty = frame("d <- data.frame(p = integer(0), q = numeric(0))");
  d.init(empty);
  console_capture_begin();
  d.print();
  // No rows: the header alone, with the column names still listed.
  EXPECT_EQ(console_capture_end(), "RAWDATA\nDimensions: 0 rows x 2 columns\nNames: p q\nFirst 10 records:\n");
}

TEST(Data, InitRefusesMalformedFrames) {
  struct Case {
    std::string code;
    std::string message;
  };
  // A list without class passes the first check and fails on row.names; c(NA, -5L) is R's compact
  // form for 5 rows, so a 3-value column fails; rkeep stored as a double is refused rather than
  // coerced.
  const Case cases[] = {
      {"1:3", "The data must be a data frame\n"},
      {"NULL", "The data must be a data frame\n"},
      {"structure(list(a = 1:3), keep = 1L, rkeep = 1L)", "The data frame has no \"row.names\" attribute\n"},
      {"structure(list(a = 1:3, b = 1:2), row.names = 1:3, keep = 1L, rkeep = 1L, class = 'data.frame')",
       "Data column 2 (b) has 2 values, but the data has 3 rows\n"},
      {"structure(list(a = 1:3), row.names = c(NA, -5L), keep = 1L, rkeep = 1L, class = 'data.frame')",
       "Data column 1 (a) has 3 values, but the data has 5 rows\n"},
      {"structure(list(a = 1:2, s = c('x', 'y', 'z')), row.names = 1:2, keep = 1L, rkeep = 1L)",
       "Data column 2 (s) has 3 values, but the data has 2 rows\n"},
      {"structure(data.frame(a = 1:2), rkeep = 1L)", "The data frame's attribute \"keep\" must be an integer vector\n"},
      {"structure(data.frame(a = 1:2), keep = 1L, rkeep = 1)",
       "The data frame's attribute \"rkeep\" must be an integer vector\n"},
  };
  for (const auto& c : cases) {
    SEXP df = r_eval(c.code);
    DATA d;
    EXPECT_EQ(error_of([&] { d.init(df); }), c.message) << c.code;
  }
}

TEST(Data, ReadErrorsNameTheColumn) {
  SEXP df = frame("d <- data.frame(a = 1:4, s = letters[1:4], l = c(TRUE, FALSE, NA, TRUE))");
  DATA d;
  d.init(df);
  *d.mv_ind() = MV;
  // d_elem and colVector read one column, so the text and logical columns beside it do not matter.
  EXPECT_EQ(d.d_elem(2, 0), 3.0);  // a numeric column reads even beside others
  EXPECT_EQ(d.colVector("a"), (std::vector<double>{1, 2, 3, 4}));

  const std::string s_nl = "Data column 2 (s) is neither INT nor REAL; coerce to factor?\n";
  const std::string l_nl = "Data column 3 (l) is neither INT nor REAL; coerce to factor?\n";
  const std::string zz = "Internal error: zz not found in data\n";
  struct Case {
    const char* what;
    std::function<void()> f;
    std::string message;
  };
  // record, part_record and print check every column, so part_record(1, {0}) fails on s though
  // only column 0 is asked. Names are resolved before types, so colVectors with zz and s reports
  // zz. The d_elem messages have no trailing newline, and keep and rkeep hold one entry each.
  const Case cases[] = {
      {"record", [&] { d.record(0); }, s_nl},
      {"part_record", [&] { d.part_record(1, {0}); }, s_nl},
      {"print", [&] { d.print(); }, s_nl},
      {"colVector s", [&] { d.colVector("s"); }, s_nl},
      {"colVector l", [&] { d.colVector("l"); }, l_nl},
      {"uniqueCount", [&] { d.uniqueCount("l"); }, l_nl},
      {"levelCount", [&] { d.levelCount("s", 1); }, s_nl},
      {"d_elem s", [&] { d.d_elem(0, 1); }, "Data column 2 (s) is neither INT nor REAL; coerce to factor?"},
      {"d_elem l", [&] { d.d_elem(3, 2); }, "Data column 3 (l) is neither INT nor REAL; coerce to factor?"},
      {"colIndex", [&] { d.colIndex("zz"); }, zz},
      {"colIndices", [&] { d.colIndices({"a", "zz"}); }, zz},
      {"colVector zz", [&] { d.colVector("zz"); }, zz},
      {"uniqueCount zz", [&] { d.uniqueCount("zz"); }, zz},
      {"levelCount zz", [&] { d.levelCount("zz", 1); }, zz},
      {"colVectors zz", [&] { d.colVectors({"a", "zz", "s"}); }, zz},
      {"colVectors s", [&] { d.colVectors({"a", "s"}); }, s_nl},
      {"record row -1", [&] { d.record(-1); }, "Internal error: data row -1 out of range (4 rows)\n"},
      {"record row 4", [&] { d.record(4); }, "Internal error: data row 4 out of range (4 rows)\n"},
      {"d_elem row", [&] { d.d_elem(4, 0); }, "Internal error: data row 4 out of range (4 rows)\n"},
      {"d_elem column", [&] { d.d_elem(0, 3); }, "Internal error: data column 3 out of range (3 columns)\n"},
      {"is_keep", [&] { d.is_keep(1); }, "Internal error: entry 1 of \"keep\" out of range (1 entries)\n"},
      {"is_keep -1", [&] { d.is_keep(-1); }, "Internal error: entry -1 of \"keep\" out of range (1 entries)\n"},
      {"recKeep", [&] { d.recKeep(1); }, "Internal error: entry 1 of \"rkeep\" out of range (1 entries)\n"},
  };
  // Captures any console output from the print case, which is then dropped.
  console_capture_begin();
  for (const auto& c : cases) EXPECT_EQ(error_of(c.f), c.message) << c.what;
  console_capture_end();

  SEXP num = frame("d <- data.frame(a = 1:2, b = c(0.5, 1))");
  DATA n;
  n.init(num);
  EXPECT_EQ(error_of([&] { n.part_record(0, {1, 2}); }),
            "Internal error: data column 2 out of range (2 columns)\n");
  DATA unbound;
  // A default DATA has no rows; inAvalue on it returns 0 without an error.
  EXPECT_EQ(error_of([&] { unbound.d_elem(0, 0); }), "Internal error: data row 0 out of range (0 rows)\n");
  EXPECT_EQ(unbound.inAvalue("a"), 0);
}

TEST(Data, ColumnCopiesCheckTypesEvenWithoutRows) {
  // With no rows nothing is read, so the single-column read cannot fail; the
  // copies are for worker threads and must refuse the column all the same.
  SEXP df = frame("d <- data.frame(a = integer(0), s = character(0))");
  DATA d;
  d.init(df);
  // With zero rows the single-column read and the unique count return empty and 0 even for a text
  // column.
  EXPECT_TRUE(d.colVector("s").empty());
  EXPECT_EQ(d.uniqueCount("s"), 0);
  EXPECT_EQ(error_of([&] { d.colVectors({"a", "s"}); }),
            "Data column 2 (s) is neither INT nor REAL; coerce to factor?\n");
  const auto copies = d.colVectors({"a"});
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].empty());
}

namespace {
// Signature fits r_error_of's callback; df points at the caller's SEXP variable. init runs inside
// zk_boundary, and R_NilValue is returned when it succeeds.
SEXP init_through_boundary(void* df) {
  return zk_boundary([&]() -> SEXP {
    DATA d;
    d.init(*static_cast<SEXP*>(df));
    return R_NilValue;
  });
}
}  // namespace

// "mvUnits" is read without R's coercion, whose warnings would escape the call
// (and become errors under options(warn = 2)).
TEST(Data, MvUnitsThatAreNoIntegersEndTheCallWithoutAWarning) {
  const struct {
    const char* value;
    const char* text;
  } cases[] = {
      {"list(1:2)", "The data frame's attribute \"mvUnits\" is not a number\n"},
      {"c('2', 'a')", "The data frame's attribute \"mvUnits\" is not a number\n"},
      {"1e10", "The data frame's attribute \"mvUnits\" is out of the integer range\n"},
      {"-3e9", "The data frame's attribute \"mvUnits\" is out of the integer range\n"},
  };
  // Warnings become errors for each case in the loop and for the read after it; the option is
  // reset at the end of the test.
  r_eval("options(warn = 2)");
  for (const auto& c : cases) {
    SEXP df = frame(std::string("d <- data.frame(a = 1:4); attr(d, 'mvUnits') <- ") + c.value);
    EXPECT_EQ(r_error_of(init_through_boundary, &df), c.text) << c.value;
  }
  // Text that holds a number reads as R would read it, NA stays missing.
  SEXP df = frame("d <- data.frame(a = 1:4); attr(d, 'mvUnits') <- c(' 2 ', NA, '3.7', 'NA')");
  DATA d;
  d.init(df);
  // ' 2 ' reads 2 and '3.7' reads 3, each then lowered by one; NA and the text 'NA' both stay
  // NA_INTEGER.
  EXPECT_EQ(d.mvrec(), (std::vector<int>{1, NA_INTEGER, 2, NA_INTEGER}));
  r_eval("options(warn = 0)");
}
