/*
 * Tests the own<double> variance model. The model looks up an R function by name, calls it with
 * the structure's order, and turns its result into a stored matrix with an inverse flag. The suite
 * defines its R functions once in the global environment before any test runs. Each test then
 * builds a fresh model with model(n), passes a function name to own_inv, and inspects fname,
 * inverse, mtx, the rows from get_s_inv_row or the printout. Expected matrices are computed in R
 * by r_eval, and failures are checked by their ZkError text, by the balance of R's protection
 * stack, and at the engine boundary, where R errors and jumps must arrive as RJump.
 */
#include "boundary.h"
#include "embedded_r.h"
#include "own.h"
#include "registrar.h"
#include "rguard.h"
#include "zkerror.h"
#include "zkown.h"

#include "console.h"
#include "dsym.h"
#include "ssym.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {
using Grid = std::vector<std::vector<double>>;

// User functions for the tests, defined once in R's global environment.
// spd(n) is a symmetric positive definite matrix of order n; tab is the lower
// triangle of a sparse symmetric matrix of order 3 as a 5 x 3 triplet table,
// and tabM the full matrix it stands for.
const char* kFunctions = R"(
  spd <- function(n) { set.seed(n); X <- matrix(rnorm(n * (n + 2)), n + 2); crossprod(X) + diag(n) }
  packed <- function(B) B[upper.tri(B, diag = TRUE)]
  tab <- cbind(c(1, 2, 2, 3, 3), c(1, 1, 2, 2, 3), c(4, 1, 5, -1, 6))
  tabM <- matrix(0, 3, 3); tabM[tab[, 1:2]] <- tab[, 3]; tabM[tab[, 2:1]] <- tab[, 3]
  sq <- matrix(c(1, 2, 3, 1, 2, 3, 4, 5, 6), 3)
  zk_square <- function(order) spd(order)
  zk_square_inv0 <- function(order) structure(spd(order), INVERSE = 0)
  zk_square_inv1 <- function(order) structure(spd(order), INVERSE = 1L)
  zk_square_true <- function(order) structure(spd(order), INVERSE = TRUE)
  zk_square_inv2 <- function(order) structure(spd(order), INVERSE = 2L)
  zk_square_frac <- function(order) structure(spd(order), INVERSE = 1.9)
  zk_packed <- function(order) packed(spd(order))
  zk_packed_inv0 <- function(order) structure(packed(spd(order)), INVERSE = 0L)
  zk_triplet <- function(order) structure(tab, INVERSE = 1)
  zk_triplet_plain <- function(order) tab
  zk_three <- function(order) structure(sq, INVERSE = 0)
  sym3 <- matrix(c(4, 1, 0.5, 1, 3, 1, 0.5, 1, 2), 3)
  zk_three_sym <- function(order) structure(sym3, INVERSE = 0)
  zk_three_sym_inv <- function(order) sym3
)";

// Builds a model of order n with a single variance parameter 1.0 of type "V". The printout test
// reads these values back as "Size 2 with 1 parameters" and as the one variance parameter.
std::unique_ptr<own<double>> model(int n) {
  auto m = std::make_unique<own<double>>();
  m->name = "own";
  m->size = n;
  m->param = {1.0};
  m->param_type = {"V"};
  return m;
}

// An R real matrix as rows.
Grid grid_of(SEXP m) {
  // Reads column-major storage: element (i, j) sits at i + j * nr, so in a 3 x 3 matrix (1, 2) is
  // at 1 + 2 * 3 = 7. The cast keeps the product in size_t.
  const int nr = Rf_nrows(m), nc = Rf_ncols(m);
  Grid g(nr, std::vector<double>(nc));
  for (int i = 0; i < nr; i++)
    for (int j = 0; j < nc; j++) g[i][j] = REAL(m)[i + static_cast<size_t>(j) * nr];
  return g;
}

// The model's V^-1 assembled from its by-value rows.
Grid rows_of(own<double>& m) {
  // Starts from zeros and adds each returned entry, so a column absent from a sparse row stays
  // zero and a repeated index sums. The same comparison then serves dense and sparse results.
  Grid g(m.size, std::vector<double>(m.size, 0.0));
  for (int i = 0; i < m.size; i++) {
    const Vsp<double> r = m.get_s_inv_row(i);
    EXPECT_EQ(r.len, m.size);
    for (size_t k = 0; k < r.idx.size(); k++) g[i][r.idx[k]] += r.val[k];
  }
  return g;
}

// Compares square grids only, since both loops run over want.size(), with an absolute tolerance. A
// size mismatch returns from this helper without checking any element.
void expect_near(const Grid& got, const Grid& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); i++)
    for (size_t j = 0; j < want.size(); j++)
      EXPECT_NEAR(got[i][j], want[i][j], 1e-10) << what << " at (" << i << ", " << j << ")";
}

// Returns the ZkError text of a failed own_inv, or "" when it succeeds. Any other exception, such
// as RJump, passes through to the caller. The name is copied because own_inv takes a non-const
// string.
std::string error_of(const std::string& fname, int n) {
  auto m = model(n);
  std::string f = fname;
  try {
    m->own_inv(f);
  } catch (const ZkError& e) {
    return e.what();
  }
  return "";
}

class Own : public ::testing::Test {
protected:
  // Runs once before the suite's first test, so every test sees kFunctions. Tests that need more
  // functions define them with their own r_eval.
  static void SetUpTestSuite() { r_eval(kFunctions); }
};
}  // namespace

TEST_F(Own, RegisteredUnderItsKeyword) {
  VREG.init();
  // reg hands back a new object that the unique_ptr then owns, and the dynamic_cast checks that
  // the keyword "own" yields the own<double> type.
  std::unique_ptr<VMtx<double>> m(VREG.reg("own"));
  ASSERT_NE(m, nullptr);
  EXPECT_NE(dynamic_cast<own<double>*>(m.get()), nullptr);
}

TEST_F(Own, ResultFormsAndInverseAttribute) {
  enum Kind { Dense, Sparse };
  struct Case {
    const char* fname;
    int order;
    const char* want;  // the model's V^-1, computed in R
    int inverse;
    Kind kind;
  };
  // Each case names the R function, the order it is called with, an R expression for the V^-1 the
  // model should hold, the flag own_inv should record and the expected storage class. INVERSE 1,
  // or no attribute, means the result is V and gets inverted, while 0 and 2 keep it as V^-1.
  // Triplet tables keep their values whatever flag they get.
  const Case cases[] = {
      {"zk_square", 4, "solve(spd(4))", 1, Dense},
      {"zk_square_inv0", 4, "spd(4)", 0, Dense},
      {"zk_square_inv1", 5, "solve(spd(5))", 1, Dense},
      {"zk_square_true", 3, "solve(spd(3))", 1, Dense},
      {"zk_square_inv2", 4, "spd(4)", 2, Dense},       // only 1 asks for the inverse
      {"zk_square_frac", 4, "solve(spd(4))", 1, Dense},  // coerced to integer: 1
      {"zk_packed", 4, "solve(spd(4))", 1, Dense},
      {"zk_packed_inv0", 5, "spd(5)", 0, Dense},
      {"zk_triplet", 3, "tabM", 1, Sparse},  // a table is never inverted
      {"zk_triplet_plain", 3, "tabM", 1, Sparse},
      // 3 x 3: a square matrix when symmetric, else three triplets (here
      // (1,1,4), (2,2,5), (3,3,6)).
      {"zk_three_sym", 3, "sym3", 0, Dense},
      {"zk_three_sym_inv", 3, "solve(sym3)", 1, Dense},
      {"zk_three", 3, "diag(c(4, 5, 6))", 0, Sparse},
  };
  for (const Case& c : cases) {
    auto m = model(c.order);
    std::string f = c.fname;
    m->own_inv(f);
    EXPECT_EQ(m->fname, c.fname);
    EXPECT_EQ(m->inverse, c.inverse) << c.fname;
    ASSERT_NE(m->mtx, nullptr) << c.fname;
    // A dense result must be stored as Dsym and a table as Ssym; the cast checks only the dynamic
    // type.
    if (c.kind == Dense)
      EXPECT_NE(dynamic_cast<Dsym<double>*>(m->mtx.get()), nullptr) << c.fname;
    else
      EXPECT_NE(dynamic_cast<Ssym<double>*>(m->mtx.get()), nullptr) << c.fname;
    // Compares every row assembled from get_s_inv_row with the matrix R computes, within 1e-10.
    expect_near(rows_of(*m), grid_of(r_eval(c.want)), c.fname);
  }
}

TEST_F(Own, InPlaceRowOfADenseResultHoldsEveryColumn) {
  auto m = model(4);
  std::string f = "zk_square";
  m->own_inv(f);
  const Grid want = grid_of(r_eval("solve(spd(4))"));
  // The output starts with a stray index 9 and value 9.0, so the check shows that the in-place
  // overload replaces earlier contents instead of appending to them.
  Vsp<double> out(4);
  out.idx = {9};
  out.val = {9.0};
  m->get_s_inv_row(2, out);
  // A dense row comes back with all four column indices in order, not only its nonzero entries.
  EXPECT_EQ(out.idx, (std::vector<int>{0, 1, 2, 3}));
  ASSERT_EQ(out.val.size(), 4u);
  for (int j = 0; j < 4; j++) EXPECT_NEAR(out.val[j], want[2][j], 1e-10);
}

TEST_F(Own, FunctionReceivesOnlyTheOrderAsOneInteger) {
  // The function records its arguments in the global zk_got and returns diag(2), a valid result of
  // order 2, so own_inv completes and the recorded list can be checked.
  r_eval("zk_args <- function(...) { zk_got <<- list(...); diag(2) }");
  auto m = model(2);
  std::string f = "zk_args";
  m->own_inv(f);
  // identical() with list(order = 2L) holds only for exactly one argument, named order, of integer
  // type with value 2.
  EXPECT_TRUE(Rf_asLogical(r_eval("identical(zk_got, list(order = 2L))")));
}

TEST_F(Own, FunctionIsFoundAsACallWouldFindIt) {
  // Sets up bindings that a plain lookup of a name would treat differently from a call. The first
  // is a function in an attached environment, hidden by a non-function in the global environment.
  // The others are a promise not yet forced and an active binding that yields a function when
  // read.
  r_eval(R"(
    attach(list(zk_attached = function(order) diag(order) * 2), name = "zk_att")
    zk_attached <- "a binding that is not a function"
    delayedAssign("zk_promised", function(order) diag(order) * 4)
    makeActiveBinding("zk_active", function() function(order) diag(order) * 8, globalenv())
  )");
  // Each function returns diag(3) times 2, 4 or 8 with no INVERSE attribute, so the model inverts
  // it and the expected diagonal is 1/2, 1/4 or 1/8.
  const std::pair<const char*, double> cases[] = {{"zk_attached", 0.5}, {"zk_promised", 0.25}, {"zk_active", 0.125}};
  for (const auto& c : cases) {
    auto m = model(3);
    std::string f = c.first;
    m->own_inv(f);
    Grid want(3, std::vector<double>(3, 0.0));
    for (int i = 0; i < 3; i++) want[i][i] = c.second;
    expect_near(rows_of(*m), want, c.first);
  }
  // Removes the attached environment and the three bindings so that later tests do not find them.
  r_eval("detach('zk_att'); rm(zk_attached, zk_promised, zk_active)");
}

TEST_F(Own, PrintOut) {
  r_eval("zk_print_fn <- function(order) structure(matrix(c(2, 1, 1, 3), 2), INVERSE = 0L)");
  auto m = model(2);
  std::string f = "zk_print_fn";
  m->own_inv(f);
  console_capture_begin();
  // The format applies to the matrix entries, which print as the lower triangle of the stored
  // matrix row by row. INVERSE 0L keeps the returned matrix as given.
  m->print("%5.2f");
  EXPECT_EQ(console_capture_end(),
            "Own inverse structure\n"
            "Variance matrix: own\n"
            "Size 2 with 1 parameters\n"
            "Matrix has 0 correlation parameters:\n"
            "Matrix has 1 variance parameters:\n"
            "  1.0\n"
            "R function: zk_print_fn\n"
            "Inverse: 0\n"
            "Dense symmetric class matrix\n"
            " 2.00\n"
            " 1.00 3.00\n");
}

TEST_F(Own, FailuresEndTheCallWithTheirMessage) {
  // Each function fails at a different step. These include the lookup, the kind of result, and the
  // converter's checks of type, shape, count or finiteness. Others are the factorization, the row
  // order of a table, the order check, and the reading of the INVERSE attribute.
  r_eval(R"(
    zk_not_fun <- matrix(1)
    zk_df <- function(order) data.frame(a = 1:3, b = 1:3, c = 1:3)
    zk_null <- function(order) NULL
    zk_na <- function(order) NA
    zk_na_real <- function(order) NA_real_
    zk_text <- function(order) "a"
    zk_list <- function(order) list(diag(2))
    zk_int <- function(order) matrix(1:4, 2)
    zk_wide <- function(order) matrix(1, 2, 5)
    zk_short <- function(order) c(1, 2, 3, 4)
    zk_indef <- function(order) matrix(c(1, 2, 2, 1), 2)
    zk_unsorted <- function(order) cbind(c(2, 1, 2, 3), c(1, 1, 2, 3), c(1, 4, 5, 6))
    zk_order <- function(order) diag(order + 1)
    zk_order_tab <- function(order) tab
    zk_inv_text <- function(order) structure(diag(2), INVERSE = "yes")
    zk_inv_na <- function(order) structure(diag(2), INVERSE = NA)
    zk_inv_nan <- function(order) structure(diag(2), INVERSE = NaN)
    zk_inv_empty <- function(order) structure(diag(2), INVERSE = integer(0))
    zk_inv_list <- function(order) structure(diag(2), INVERSE = list(1))
    zk_inv_big <- function(order) structure(diag(2), INVERSE = 1e10)
    zk_inv_two <- function(order) structure(diag(2), INVERSE = c(1L, 0L))
    zk_compact_int <- function(order) structure(seq_len(31623^2), dim = c(31623L, 31623L))
  )");
  const char* const not_number = "Attribute INVERSE of the result of function %s is not a number\n";
  struct Case {
    std::string fname;
    int order;
    std::string message;
  };
  // zk_na_real is called with order 1 because a single real value is a valid packed triangle of
  // order 1, so it passes the type and count checks and fails only on finiteness. zk_short's 4
  // values match no n(n+1)/2 (3 for n = 2, 6 for n = 3). zk_indef has eigenvalues 3 and -1, so its
  // inversion stops in the factorization.
  const Case cases[] = {
      {"zk_nonexistent_fn", 2, "No definition for function zk_nonexistent_fn.\n"},
      {"", 2, "No definition for function .\n"},
      {"zk_not_fun", 2, "No definition for function zk_not_fun.\n"},
      {"zk_df", 2, "its result is a data frame; return a numeric matrix (as.matrix() of the frame), a triplet table (a numeric matrix of 3 columns) or a packed lower triangle (a numeric vector)\n"},
      {"zk_null", 2, "vec2dense: packed vector is of type NULL, not real\n"},
      {"zk_na", 2, "vec2dense: packed vector is of type logical, not real\n"},
      {"zk_na_real", 1, "vec2dense: value 1 is not a finite number\n"},
      {"zk_text", 2, "vec2dense: packed vector is of type character, not real\n"},
      {"zk_list", 2, "vec2dense: packed vector is of type list, not real\n"},
      {"zk_int", 2, "dense2dense: matrix is of type integer, not real\n"},
      {"zk_wide", 2, "vec2dense: an object of dimensions 2 x 5 is not a packed vector\n"},
      {"zk_short", 2, "vec2dense: packed vector has 4 values, not n(n+1)/2 for any order n\n"},
      {"zk_indef", 2, "dpptrf: matrix is not positive definite (2)\n"},
      {"zk_unsorted", 3, "tri2sparse: triplet 2 is in row 1 after row 2: the table must be sorted by row\n"},
      {"zk_order", 2, "Function zk_order returned a matrix of order 3 for a structure of order 2\n"},
      {"zk_order_tab", 4, "Function zk_order_tab returned a matrix of order 3 for a structure of order 4\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.fname, c.order), c.message) << c.fname;
  // A character value, a logical NA, NaN, a list and 1e10, which lies beyond the integer range,
  // all give the same message, formatted with the function's name.
  for (const char* f : {"zk_inv_text", "zk_inv_na", "zk_inv_nan", "zk_inv_list", "zk_inv_big"})
    EXPECT_EQ(error_of(f, 2), zk_format(not_number, f)) << f;
  // One flag: none, or several of which one would be read.
  EXPECT_EQ(error_of("zk_inv_empty", 2), "Attribute INVERSE of the result of function zk_inv_empty has 0 values; it "
                                         "takes one (1: the result is V, another number: it is V^-1)\n");
  EXPECT_EQ(error_of("zk_inv_two", 2), "Attribute INVERSE of the result of function zk_inv_two has 2 values; it "
                                       "takes one (1: the result is V, another number: it is V^-1)\n");
  // The order comes from the dimensions, before the type or any value is
  // read (a compact real one, which would be made whole, is tried under a
  // memory limit in test-sizes.R).
  EXPECT_EQ(error_of("zk_compact_int", 4), "Function zk_compact_int returned a matrix of order 31623 for a structure "
                                           "of order 4\n");
}

TEST_F(Own, FailedCallsLeaveRsProtectionStackBalanced) {
  // Each failing call protects three objects; were they left on the stack,
  // R's protection stack (50000 entries) would overflow long before the end.
  r_eval("zk_text_result <- function(order) 'a'");
  int failures = 0;
  // With three objects per failing call, 25000 calls would leave 75000 protected objects, half
  // again the stack's 50000 entries, if any leaked.
  for (int k = 0; k < 25000; k++)
    if (!error_of("zk_text_result", 2).empty()) failures++;
  // Every call must fail with a message; a call that succeeded would not be counted.
  EXPECT_EQ(failures, 25000);
}

namespace {
// Carries the function name into own_under_boundary through a void pointer and records whether an
// RJump passed on the way out.
struct Jump {
  const char* fname;
  bool saw_rjump = false;
};

// Makes an own model under the engine's boundary, as a call of the entry
// point would, noting whether the failure came back as RJump.
SEXP own_under_boundary(void* d) {
  Jump* j = static_cast<Jump*>(d);
  // RJump is caught only to note it and is then rethrown unchanged, so zk_boundary still receives
  // it. A success returns R_NilValue.
  return zk_boundary([j]() -> SEXP {
    auto m = model(2);
    std::string f = j->fname;
    try {
      m->own_inv(f);
    } catch (const RJump&) {
      j->saw_rjump = true;
      throw;
    }
    return R_NilValue;
  });
}
}  // namespace

TEST_F(Own, RErrorInsideTheFunctionReachesRAfterCleanup) {
  r_eval(R"(
    zk_fails <- function(order) { big <- numeric(1e5); stop("user function failed at order ", order) }
    zk_no_order <- function(n) diag(n)
  )");
  for (int k = 0; k < 20; k++) {  // repeated failures must leak nothing (leak checker build)
    Jump j{"zk_fails"};
    // r_error_of runs the boundary and returns R's error text. The failure inside the R function
    // must have crossed own_inv as RJump.
    EXPECT_EQ(r_error_of(own_under_boundary, &j), "user function failed at order 2");
    EXPECT_TRUE(j.saw_rjump);
  }
  Jump j{"zk_no_order"};
  EXPECT_EQ(r_error_of(own_under_boundary, &j), "unused argument (order = 2)");
  EXPECT_TRUE(j.saw_rjump);
  // An engine failure after the call is an engine error, not a jump.
  Jump d{"zk_df"};
  // zk_df's function returns normally, and the conversion then raises a ZkError. That error
  // reaches R with its message but does not pass as RJump.
  EXPECT_EQ(r_error_of(own_under_boundary, &d), "its result is a data frame; return a numeric matrix (as.matrix() of the frame), a triplet table (a numeric matrix of 3 columns) or a packed lower triangle (a numeric vector)\n");
  EXPECT_FALSE(d.saw_rjump);
}

TEST_F(Own, AJumpOutOfTheFunctionThatIsNoErrorArrivesAsRJump) {
  // An interrupt and the abort restart leave R's code by a jump to the top
  // level rather than by an error; the guard turns either into RJump.
  r_eval("zk_aborts <- function(order) invokeRestart('abort')");
  auto m = model(2);
  std::string f = "zk_aborts";
  EXPECT_THROW(m->own_inv(f), RJump);
  // The interrupted call leaves no matrix behind.
  EXPECT_EQ(m->mtx, nullptr);
  EXPECT_EQ(Rf_asInteger(r_eval("1L + 1L")), 2);  // R is still usable
}
