/*
 * Tests the reader that turns an R list describing a residual into a Residual made of Sections and
 * Dimensions. In that list, each named section holds a header (size, initial values, model)
 * followed by its dimensions. The R fixtures are evaluated once per suite. Each test then gets a
 * fresh variance-model registry and a DATA built from the data frame d, and read passes the list
 * that R code evaluates to make_residual. The checks compare sections, dimensions and their models
 * field by field, every sparse inverse row against a dense inverse computed in R, the printed
 * text, and the exact message for each malformed description, including messages that come back
 * through zk_boundary.
 */
#include "test_support.h"
#include "r_residual.h"

#include "boundary.h"
#include "console.h"
#include "embedded_r.h"
#include "registrar.h"
#include "zkerror.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// R helpers: initial values with their type codes, a section header,
// a dimension (uniq and levels of different kinds and lengths), a residual
// description, and the block-diagonal matrix of given blocks.
const char* kFixtures = R"(
  tg <- function(x, codes) structure(as.numeric(x), Tgamma = codes)
  head_of <- function(size, initial, model) list(size = size, initial = initial, model = model)
  dmn <- function(facnam, model, n, initial, levels = n)
    list(facnam = facnam, model = model, uniq = seq_len(n), levels = letters[seq_len(levels)], initial = initial)
  resid <- function(..., cond = "Site") structure(list(...), conditioning.factor = cond)
  bd <- function(...) {
    ms <- list(...); n <- sum(sapply(ms, nrow)); W <- matrix(0, n, n); o <- 0
    for (m in ms) { k <- nrow(m); W[o + 1:k, o + 1:k] <- m; o <- o + k }
    W
  }
  ar <- function(rho, n) rho^abs(outer(1:n, 1:n, "-"))
  d <- data.frame(y = rep(0, 1000), Site = 1, Row = 1, Col = 1, Plot = 1)  # rows enough for every section
  attr(d, "keep") <- 1L
  attr(d, "rkeep") <- 1L
  ok_dim <- dmn("Row", "idv", 4, tg(1, "V"))
  ok_sec <- list(head_of(4L, tg(2, "V"), "idv"), ok_dim)
)";

class ReadResidualTest : public ::testing::Test {
protected:
  // The fixtures are defined once in the R session, so every test and every case can refer to d,
  // ok_dim and ok_sec by name.
  static void SetUpTestSuite() { r_eval(kFixtures); }
  void SetUp() override {
    // The registry map is copied before init so that TearDown can put it back, whatever init and
    // the test did to it.
    saved = VREG.registry;
    VREG.init();
    // data is rebuilt from d for every test; the expected col values refer to d's columns, y 0
    // through Plot 4.
    df = r_eval("d");
    data.init(df);
  }
  void TearDown() override {
    VREG.registry = saved;
    r_release_all();
  }

  // Reads the description built by R code into residual.
  void read(const std::string& code, Residual& residual) {
    // make_residual fills the given residual in place; on a malformed list it ends the call with a
    // message, which the tests catch with error_of.
    SEXP list = r_eval(code);
    make_residual(residual, list, data);
  }

  SEXP df = R_NilValue;
  DATA data;

private:
  // The registry as it stood before SetUp, keyed by model keyword; TearDown restores it.
  std::map<std::string, std::function<VMtx<double>*()>> saved;
};

// Expected fields of one Dimension: uniq is both the levels found in the data and the size of its
// model, levels is the factor's level count, and col is the data column index.
struct DimWant {
  std::string name, model;
  int uniq, levels, col;
  std::vector<double> param;
  std::vector<std::string> types;
};

// Expected fields of one Section: as the cases show, scale is the first initial value, or 1 when
// that value is NA, in which case param and types are empty.
struct SecWant {
  std::string name;
  int size;
  double scale;
  std::string model;
  std::vector<double> param;
  std::vector<std::string> types;
  std::vector<DimWant> dims;
};

// ASSERT_NE returns only from this helper on a null model, so the fields are never read through a
// null pointer; the calling test carries on.
void expect_model(const VMtx<double>* vm, const std::string& kw, int size, const std::vector<double>& param,
                  const std::vector<std::string>& types, const std::string& what) {
  ASSERT_NE(vm, nullptr) << what;
  EXPECT_EQ(vm->name, kw) << what;
  EXPECT_EQ(vm->size, size) << what;
  EXPECT_EQ(vm->param, param) << what;
  EXPECT_EQ(vm->param_type, types) << what;
}

void expect_sections(const Residual& r, const std::vector<SecWant>& want, const std::string& what) {
  // Stops the helper before indexing past the shorter of the two vectors.
  ASSERT_EQ(r.sections.size(), want.size()) << what;
  for (size_t s = 0; s < want.size(); s++) {
    const Section& sec = *r.sections[s];
    const SecWant& w = want[s];
    const std::string ws = what + ", section " + w.name;
    EXPECT_EQ(sec.name, w.name) << ws;
    EXPECT_EQ(sec.size, w.size) << ws;
    EXPECT_EQ(sec.scale, w.scale) << ws;
    EXPECT_EQ(sec.model, w.model) << ws;
    // A section's own model is expected to carry the section keyword and the section's size.
    expect_model(sec.section_vm, w.model, w.size, w.param, w.types, ws + " own model");
    ASSERT_EQ(sec.dims.size(), w.dims.size()) << ws;
    for (size_t k = 0; k < w.dims.size(); k++) {
      const Dimension& d = *sec.dims[k];
      const DimWant& wd = w.dims[k];
      const std::string wk = ws + ", dimension " + wd.name;
      EXPECT_EQ(d.name, wd.name) << wk;
      // For every dimension read here, the base name is expected to equal the factor name.
      EXPECT_EQ(d.base_name, wd.name) << wk;
      EXPECT_EQ(d.model, wd.model) << wk;
      EXPECT_EQ(d.levels_in_data, wd.uniq) << wk;
      EXPECT_EQ(d.levels_in_factor, wd.levels) << wk;
      EXPECT_EQ(d.col_in_data, wd.col) << wk;
      // A dimension's model is sized by uniq, not by the factor's levels: Plot in the first case
      // has 12 levels in data and 15 in the factor, so its model has size 12.
      expect_model(d.vm, wd.model, wd.uniq, wd.param, wd.types, wk + " model");
    }
  }
}

// Every global row of the residual's inverse against the dense matrix that R
// computes; entries below 1e-10 may be left out of a row.
void expect_rows(Residual& r, SEXP dense, const std::string& what) {
  const int n = Rf_nrows(dense);
  // global counts rows across sections; a section's rows follow those of all earlier sections, so
  // in the two-section case South's row 0 is global row 6.
  int global = 0;
  for (int s = 0; s < static_cast<int>(r.sections.size()); s++) {
    for (int i = 0; i < r.get_s_size(s); i++, global++) {
      const std::string wr = what + ": section " + std::to_string(s) + " row " + std::to_string(i);
      ASSERT_LT(global, n) << wr;
      Vsp<double> out;
      r.getSparseInvRow(s, i, out);
      ASSERT_EQ(out.idx.size(), out.val.size()) << wr;
      std::vector<double> got(n, 0.0);
      for (size_t k = 0; k < out.idx.size(); k++) {
        // Indices are global column numbers; an out-of-range index stops this row's check before
        // it is used to index got.
        ASSERT_TRUE(out.idx[k] >= 0 && out.idx[k] < n) << wr << ": index " << out.idx[k];
        // Repeated indices are summed rather than rejected, and left-out entries stay zero.
        got[out.idx[k]] += out.val[k];
      }
      for (int j = 0; j < n; j++) {
        // R stores matrices by column, so global + j * n reads element [global, j] of the dense
        // inverse.
        const double want = REAL(dense)[global + static_cast<size_t>(j) * n];
        // The tolerance scales with the entry: 1e-10 near zero, and about 1e-10 times the entry
        // for larger values.
        EXPECT_NEAR(got[j], want, 1e-10 * (1.0 + std::fabs(want))) << wr << " column " << j;
      }
    }
  }
  // The section sizes must add up to the dense matrix's order, so no rows are missing or extra.
  EXPECT_EQ(global, n) << what;
}

}  // namespace

// Data columns: y 0, Site 1, Row 2, Col 3, Plot 4.
TEST_F(ReadResidualTest, SectionsDimensionsModelsAndInverseRows) {
  struct Case {
    const char* what;
    const char* code;
    const char* dense;  // the inverse residual matrix in R
    // Evaluated after reading; as in case two, the kronecker order puts the first dimension's
    // level outermost, so Row r and Col c give global row 4 * r + c.
    std::string cond;
    std::vector<SecWant> sections;
  };
  // Worked example for the first case: 2.5 * diag(1.5, 12) has diagonal 3.75, so each of the 12
  // rows has the single entry 1 / 3.75 ≈ 0.2667 on its own column.
  const Case cases[] = {
      {"one idv section",
       "resid(All = list(head_of(12L, tg(2.5, 'V'), 'idv'), dmn('Plot', 'idv', 12, tg(1.5, 'V'), levels = 15)))",
       "solve(2.5 * diag(1.5, 12))",
       "Site",
       {{"All", 12, 2.5, "idv", {2.5}, {"V"}, {{"Plot", "idv", 12, 15, 4, {1.5}, {"V"}}}}}},
      // The size is given as a real number; the section's first initial value is
      // R's NA, so its scale is 1 and its model has no parameters.
      {"ar1v over rows by ar1 over columns",
       "resid(Field = list(head_of(12, NA, 'id'), dmn('Row', 'ar1v', 3, tg(c(0.5, 2), c('R', 'V')), levels = 4),"
       "  dmn('Col', 'ar1', 4, tg(-0.3, 'R'))))",
       "solve(kronecker(2 * ar(0.5, 3), ar(-0.3, 4)))",
       "Site",
       {{"Field", 12, 1.0, "id", {}, {},
         {{"Row", "ar1v", 3, 4, 2, {0.5, 2}, {"R", "V"}}, {"Col", "ar1", 4, 4, 3, {-0.3}, {"R"}}}}}},
      // Values after a first NA are no values either; the second section's
      // rows are shifted by the first one's size.
      {"two sections under a conditioning factor",
       "resid(North = list(head_of(6L, tg(0.5, 'V'), 'idv'), dmn('Row', 'ar1', 3, tg(0.4, 'R')),"
       "    dmn('Col', 'idh', 2, tg(c(2, 3), c('V', 'V')))),"
       "  South = list(head_of(4L, c(NA, 7), 'id'), dmn('Row', 'id', 2, NA), dmn('Col', 'idv', 2, tg(1.5, 'V'))),"
       "  cond = 'Site')",
       "bd(solve(0.5 * kronecker(ar(0.4, 3), diag(c(2, 3)))), solve(kronecker(diag(2), diag(1.5, 2))))",
       "Site",
       {{"North", 6, 0.5, "idv", {0.5}, {"V"},
         {{"Row", "ar1", 3, 3, 2, {0.4}, {"R"}}, {"Col", "idh", 2, 2, 3, {2, 3}, {"V", "V"}}}},
        {"South", 4, 1.0, "id", {}, {},
         {{"Row", "id", 2, 2, 2, {}, {}}, {"Col", "idv", 2, 2, 3, {1.5}, {"V"}}}}}},
      // Sections keep the list's order, not the order of their names.
      {"sections in list order",
       "resid(Z = list(head_of(2L, NA_real_, 'id'), dmn('Plot', 'idv', 2, tg(4, 'V'), levels = 3)),"
       "  A = list(head_of(3L, tg(c(2, 0.3), c('V', 'R')), 'idv'), dmn('Col', 'ar1', 3, tg(0.3, 'R'))),"
       "  cond = 'Block')",
       "bd(solve(diag(4, 2)), solve(2 * ar(0.3, 3)))",
       "Block",
       {{"Z", 2, 1.0, "id", {}, {}, {{"Plot", "idv", 2, 3, 4, {4}, {"V"}}}},
        {"A", 3, 2.0, "idv", {2, 0.3}, {"V", "R"}, {{"Col", "ar1", 3, 3, 3, {0.3}, {"R"}}}}}},
  };
  // Each case reads into a fresh Residual, so nothing carries over from the previous case.
  for (const Case& c : cases) {
    Residual r;
    read(c.code, r);
    EXPECT_EQ(r.cond_factor, c.cond) << c.what;
    expect_sections(r, c.sections, c.what);
    for (size_t s = 0; s < c.sections.size(); s++) {
      // get_s_size and get_s_dim must agree with the section's own size and dimension count.
      EXPECT_EQ(r.get_s_size(static_cast<int>(s)), c.sections[s].size) << c.what;
      EXPECT_EQ(r.get_s_dim(static_cast<int>(s)), static_cast<int>(c.sections[s].dims.size())) << c.what;
    }
    expect_rows(r, r_eval(c.dense), c.what);
  }
}

// A section given only its header has no dimensions; a description with no sections still yields
// its conditioning factor.
TEST_F(ReadResidualTest, SectionsWithoutDimensionsAndAnEmptyDescription) {
  Residual bare;
  read("resid(Only = list(head_of(5L, tg(2, 'V'), 'idv')), cond = 'Rep')", bare);
  EXPECT_EQ(bare.cond_factor, "Rep");
  expect_sections(bare, {{"Only", 5, 2.0, "idv", {2}, {"V"}, {}}}, "no dimensions");

  Residual empty;
  // The conditioning factor is kept as given even though d has no Block column.
  read("resid(cond = 'Block')", empty);
  EXPECT_EQ(empty.cond_factor, "Block");
  EXPECT_TRUE(empty.sections.empty());
}

// The expected text is built from the models' own print output, so this test fixes only the
// residual's framing lines and its sparse rows.
TEST_F(ReadResidualTest, PrintOut) {
  Residual r;
  read("resid(A = list(head_of(2L, tg(2, 'V'), 'idv'), dmn('Row', 'idv', 2, tg(4, 'V'), levels = 3)),"
       "  B = list(head_of(2L, NA, 'id'), dmn('Col', 'ar1', 2, tg(0.5, 'R'))), cond = 'Plot')",
       r);
  const std::string fmt = "%9.4f";
  // The models print themselves; made the same way, they print the same.
  const auto model_lines = [&](const std::string& kw, int size, const std::vector<double>& p,
                               const std::vector<std::string>& t) {
    // The model made for comparison is freed by unique_ptr when the lambda returns.
    std::unique_ptr<VMtx<double>> m(VREG.create(kw, size, p, t));
    m->store();
    return printed([&] { m->print(fmt); });
  };
  const std::string want =
      "RESIDUAL STRUCTURE\n"
      "Conditioning factor: Plot\n"
      "Residual has 2 sections\n"
      "  Section name: A\n"
      "  Section has 1 dimensions\n"
      "  Size: 2\n"
      "  Scale factor 2.000000\n"
      "  Section model: idv\n" +
      model_lines("idv", 2, {2.0}, {"V"}) +
      "  Dimension 0:\n"
      "    Factor name: Row\n"
      "    Base name: Row\n"
      "    Levels in factor 3\n"
      "    Levels in data: 2\n"
      "    Col in data: 2\n"
      "    Variance model idv:\n" +
      model_lines("idv", 2, {4.0}, {"V"}) +
      "  Section name: B\n"
      "  Section has 1 dimensions\n"
      "  Size: 2\n"
      "  Scale factor 1.000000\n"
      "  Section model: id\n" +
      model_lines("id", 2, {}, {}) +
      "  Dimension 0:\n"
      "    Factor name: Col\n"
      "    Base name: Col\n"
      "    Levels in factor 2\n"
      "    Levels in data: 2\n"
      "    Col in data: 3\n"
      "    Variance model ar1:\n" +
      model_lines("ar1", 2, {0.5}, {"R"}) +
      // diag(4)^-1 / 2, then [[1, .5], [.5, 1]]^-1 shifted by 2.
      "Sparse vector with 1 elements\n"
      "    0  0.125\n"
      "Sparse vector with 1 elements\n"
      "    1  0.125\n"
      "Sparse vector with 2 elements\n"
      "    2  1.333\n"
      "    3 -0.667\n"
      "Sparse vector with 2 elements\n"
      "    2 -0.667\n"
      "    3  1.333\n";
  // printed yields the text written by the lambda; the whole of it must match, line for line.
  EXPECT_EQ(printed([&] { r.print(fmt); }), want);
}

// Every malformed description ends the call with a message; whatever was made
// before the failure is released (the leak checker watches).
TEST_F(ReadResidualTest, MalformedDescriptionsEndTheCall) {
  // code is the R description to read and message the exact text the call must end with.
  struct Case {
    const char* code;
    const char* message;
  };
  // Header and whole-section problems name the section. Component problems in a dimension name its
  // position in the list, since its factor name may not have been read yet, and model problems
  // name the dimension by its factor. ok_dim[-k] drops the k-th field in dmn's order: facnam,
  // model, uniq, levels, initial.
  const Case cases[] = {
      // the list and its attributes
      {"1:3", "The residual description is not a list\n"},
      {"list(A = ok_sec)", "The residual description has no \"conditioning.factor\" attribute\n"},
      {"resid(A = ok_sec, cond = 1)",
       "The \"conditioning.factor\" attribute of the residual description is not a character value\n"},
      {"resid(A = ok_sec, cond = character(0))",
       "The \"conditioning.factor\" attribute of the residual description is not a character value\n"},
      {"resid(A = ok_sec, cond = NA_character_)",
       "The \"conditioning.factor\" attribute of the residual description is NA\n"},
      {"resid(ok_sec)", "The residual description has no section names\n"},
      {"resid(A = 5)", "Residual section A is not a list\n"},
      {"resid(A = list())", "Residual section A has no header\n"},
      // the section header
      {"resid(A = list('x', ok_dim))", "Residual section A header: not a named list\n"},
      {"resid(A = list(list(4L, tg(2, 'V'), 'idv'), ok_dim))", "Residual section A header: not a named list\n"},
      {"resid(A = list(list(initial = tg(2, 'V'), model = 'idv'), ok_dim))",
       "Residual section A header: component \"size\" is missing\n"},
      {"resid(A = list(head_of(NA_integer_, tg(2, 'V'), 'idv'), ok_dim))",
       "Residual section A header: component \"size\" is NA\n"},
      {"resid(A = list(head_of(list(4), tg(2, 'V'), 'idv'), ok_dim))",
       "Residual section A header: component \"size\" is not a number\n"},
      {"resid(A = list(head_of(integer(0), tg(2, 'V'), 'idv'), ok_dim))",
       "Residual section A header: component \"size\" is not a number\n"},
      {"resid(A = list(list(size = 4L, model = 'idv'), ok_dim))",
       "Residual section A header: component \"initial\" is missing\n"},
      {"resid(A = list(head_of(4L, numeric(0), 'idv'), ok_dim))",
       "Residual section A header: component \"initial\" is empty\n"},
      {"resid(A = list(head_of(4L, 'a', 'idv'), ok_dim))", "Initial values must be real numbers, not of type character\n"},
      {"resid(A = list(head_of(4L, 2, 'idv'), ok_dim))", "No Tgamma attribute\n"},
      {"resid(A = list(list(size = 4L, initial = NA), ok_dim))",
       "Residual section A header: component \"model\" is missing\n"},
      {"resid(A = list(head_of(4L, NA, NA_character_), ok_dim))",
       "Residual section A header: component \"model\" is NA\n"},
      {"resid(A = list(head_of(4L, NA, 3), ok_dim))",
       "Residual section A header: component \"model\" is not a character value\n"},
      {"resid(A = list(head_of(4L, tg(2, 'V'), 'ar9'), ok_dim))",
       "Residual section A: Variance model ar9 is not known" ZK_KNOWN_MODELS},
      {"resid(A = list(head_of(-3L, tg(2, 'V'), 'idv'), ok_dim))", "Residual section A: idv: structure size -3 is not positive\n"},
      // the dimensions, named by their position in the section's list
      {"resid(A = list(ok_sec[[1]], ok_dim, 'x'))", "Residual section A, element 3: not a named list\n"},
      {"resid(A = list(ok_sec[[1]], ok_dim[-1]))", "Residual section A, element 2: component \"facnam\" is missing\n"},
      {"resid(A = list(ok_sec[[1]], modifyList(ok_dim, list(facnam = NA_character_))))",
       "Residual section A, element 2: component \"facnam\" is NA\n"},
      {"resid(A = list(ok_sec[[1]], modifyList(ok_dim, list(facnam = 2))))",
       "Residual section A, element 2: component \"facnam\" is not a character value\n"},
      {"resid(A = list(ok_sec[[1]], modifyList(ok_dim, list(facnam = 'Nope'))))",
       "Residual section A, element 2: factor Nope is not a data column\n"},
      {"resid(A = list(ok_sec[[1]], ok_dim[-2]))", "Residual section A, element 2: component \"model\" is missing\n"},
      {"resid(A = list(ok_sec[[1]], ok_dim[-3]))", "Residual section A, element 2: component \"uniq\" is missing\n"},
      {"resid(A = list(ok_sec[[1]], modifyList(ok_dim, list(uniq = as.name('x')))))",
       "Residual section A, element 2: component \"uniq\" is not a vector\n"},
      {"resid(A = list(ok_sec[[1]], ok_dim[-4]))", "Residual section A, element 2: component \"levels\" is missing\n"},
      {"resid(A = list(ok_sec[[1]], modifyList(ok_dim, list(levels = sum))))",
       "Residual section A, element 2: component \"levels\" is not a vector\n"},
      {"resid(A = list(ok_sec[[1]], ok_dim[-5]))", "Residual section A, element 2: component \"initial\" is missing\n"},
      {"resid(A = list(ok_sec[[1]], modifyList(ok_dim, list(initial = 1))))", "No Tgamma attribute\n"},
      {"resid(A = list(ok_sec[[1]], modifyList(ok_dim, list(model = 'AR1'))))",
       "Residual dimension Row: Variance model AR1 is not known" ZK_KNOWN_MODELS},
      {"resid(A = list(ok_sec[[1]], dmn('Row', 'id', 0, NA)))", "Residual dimension Row: id: structure size 0 is not positive\n"},
      // after a whole section and some dimensions have been made
      {"resid(A = ok_sec, B = list(head_of(8L, NA, 'id'), ok_dim, dmn('Col', 'idv', 2, tg(0, 'V'))))",
       "Residual dimension Col: idv: variance parameter 1 is zero, so the variance matrix is singular\n"},
      {"resid(A = ok_sec, B = list(head_of(8L, NA, 'ar9'), ok_dim, dmn('Col', 'id', 2, NA)))",
       "Residual section B: Variance model ar9 is not known" ZK_KNOWN_MODELS},
      {"resid(A = ok_sec, B = list(list(size = 8L), ok_dim, dmn('Col', 'id', 2, NA)))",
       "Residual section B header: component \"initial\" is missing\n"},
  };
  // Each case gets a fresh Residual; whatever partial sections it holds at the failure must be
  // released.
  for (const Case& c : cases) {
    Residual r;
    // error_of yields the message the call ended with, compared byte for byte with the expected
    // text.
    EXPECT_EQ(error_of([&] { read(c.code, r); }), c.message) << c.code;
  }
}

// The two readers on their own; new_section owns the dimensions it is given
// also when the header cannot be read (the leak checker watches).
TEST_F(ReadResidualTest, SectionAndDimensionReaders) {
  SEXP dim = r_eval("dmn('Plot', 'ar1v', 3, tg(c(0.2, 5), c('R', 'V')), levels = 7)");
  // dim_info returns a Dimension the caller owns, hence the unique_ptr.
  std::unique_ptr<Dimension> d(dim_info(dim, data));
  EXPECT_EQ(d->name, "Plot");
  EXPECT_EQ(d->levels_in_data, 3);
  EXPECT_EQ(d->levels_in_factor, 7);
  EXPECT_EQ(d->col_in_data, 4);
  expect_model(d->vm, "ar1v", 3, {0.2, 5}, {"R", "V"}, "dim_info");

  SEXP no_uniq = r_eval("ok_dim[-3]");
  // Read outside a section, a dimension's message names no section and no element.
  EXPECT_EQ(error_of([&] { delete dim_info(no_uniq, data); }), "Residual dimension: component \"uniq\" is missing\n");

  SEXP head = r_eval("head_of(3L, tg(1.5, 'V'), 'idv')");
  std::string name = "S";
  // release hands ownership to new_section; keeping the pointer in d as well would free the
  // dimension twice.
  std::vector<Dimension*> dims = {d.release()};
  std::unique_ptr<Section> s(new_section(head, dims, name));
  EXPECT_EQ(s->name, "S");
  // The scale is the header's first initial value, 1.5.
  EXPECT_EQ(s->scale, 1.5);
  ASSERT_EQ(s->dims.size(), 1u);
  EXPECT_EQ(s->dims[0]->name, "Plot");

  SEXP bad = r_eval("list(size = 3L, model = 'idv')");
  // Two dimensions built from the same list; the failing header must not leave either of them
  // alive.
  std::vector<Dimension*> more = {dim_info(dim, data), dim_info(dim, data)};
  // The delete only matters if new_section returns, which this header does not allow.
  EXPECT_EQ(error_of([&] { delete new_section(bad, more, name); }),
            "Residual section S header: component \"initial\" is missing\n");
}

// An R failure inside a coercion comes back through the call's boundary as
// R's own error, after the engine's objects are gone.
namespace {
// Bundles the list and the data for the void-pointer callback that r_error_of takes.
struct Through {
  SEXP list;
  DATA* data;
};
SEXP read_through_boundary(void* p) {
  auto* t = static_cast<Through*>(p);
  // The Residual lives inside the lambda, so it is destroyed before zk_boundary returns or reports
  // an error.
  return zk_boundary([t]() -> SEXP {
    Residual r;
    make_residual(r, t->list, *t->data);
    return R_NilValue;
  });
}
}  // namespace

// Numbers are read without R's coercion: no warning escapes the call, not
// even as an error under options(warn = 2).
TEST_F(ReadResidualTest, NumbersAreReadWithoutRsCoercion) {
  // Both sizes would make R's as.integer warn, which under warn = 2 is an error; the expected
  // texts are the engine's own messages instead.
  const struct {
    const char* list;
    const char* text;
  } cases[] = {
      {"resid(A = ok_sec, B = list(head_of('many', NA, 'id'), ok_dim))",
       "Residual section B header: component \"size\" is not a number\n"},
      {"resid(A = ok_sec, B = list(head_of(3e9, NA, 'id'), ok_dim))",
       "Residual section B header: component \"size\" is out of the integer range\n"},
  };
  // With warn = 2 any R warning becomes an error, so an R-level coercion would surface as a
  // different message.
  r_eval("old <- options(warn = 2)");
  for (const auto& c : cases) {
    // Section A is valid and fully made before B's header fails.
    Through t{r_eval(c.list), &data};
    // r_error_of runs the function and yields the error text it ends with.
    EXPECT_EQ(r_error_of(read_through_boundary, &t), c.text) << c.list;
  }
  // The old options are restored after the loop; the checks inside it are EXPECTs, so a failing
  // case does not skip this line.
  r_eval("options(old)");
}
