/*
 * Tests for how make_formula turns an R formula object, an optional R list of initial values and
 * the data frame d into a Formula of structure groups, terms and factors, and for the helpers
 * expandAt and factor_info. The R fixtures are defined once per suite. Each test builds a formula
 * with them, runs read_formula and compares the groups, terms and factors it gets, or the exact
 * ZkError text. SetUp gives every test a freshly initialised VREG and DATA, and TearDown puts the
 * registry back and releases the R objects. Data-dependent expectations such as distinct counts
 * and column positions are computed by R from d, so they follow the fixture's data.
 */
#include "r_formula.h"

#include "console.h"
#include "data.h"
#include "embedded_r.h"
#include "members.h"
#include "registrar.h"
#include "zkerror.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Formula objects built by hand as the R front end lays them out.
//   v():        one "Vars" element
//   fo():       the formula object; `random` is the "random" attribute's Vars
//   grouped():  a random formula whose labels a, b, ... carry the given group
//               names, each group a str() element with one id component;
//               `plain` are the id factors, `extra` further Vars elements
//   iv_for():   G parameters without outer model for the given keys
const char* kFixtures = R"R(
  tg <- function(x, codes) structure(x, Tgamma = codes)
  v <- function(fun, obj, facnam = obj, lvls = 1L, argv = character(0),
                call = paste0(fun, "(", obj, ")"))
    list(Fun = fun, Obj = obj, FacNam = facnam, Call = call, Lvls = lvls, Argv = argv)
  fo <- function(vars, labels, intercept = 0L, groups = NULL, random = NULL) {
    t <- structure(1, term.labels = labels, intercept = intercept)
    if (!is.null(groups)) attr(t, "str.group") <- groups
    f <- list(Vars = vars, Terms.obj = t)
    if (!is.null(random)) attr(f, "random") <- list(Vars = random)
    f
  }
  d <- data.frame(A = c(1L, 2L, 3L, NA, 2L, 1L), B = c(1L, 2L, 1L, 2L, 1L, 2L),
                  x = c(0.5, 1, 1.5, NA, 2, 2.5), Trt = c(1L, 3L, 2L, 3L, 1L, 2L),
                  c1 = 1:6, c2 = 6:1, Rep = c(1L, 1L, 1L, 2L, 2L, 2L),
                  Row = c(1L, 2L, 3L, 1L, 2L, 3L), Col = c(1L, 2L, 3L, 4L, 1L, 2L))
  attr(d$A, "inAval") <- 2L
  attr(d, "keep") <- 1L
  attr(d, "rkeep") <- 1L
  vars_fixed <- list(A = v("id", "A", lvls = 1:3, call = "A"), B = v("id", "B", lvls = 1:2, call = "B"),
                     x = v("lin", "x", argv = "x"),
                     g = v("grp", "g", lvls = 1:3, argv = c("c1", "c2")),
                     `xpr(~ x:A)` = v("xpr", "x*A", facnam = "xpr(~ x:A)", lvls = 1:4, argv = "x*A"),
                     X = v("at", "Trt", facnam = c("u", "w"), lvls = c(1L, 3L), argv = "Trt"),
                     Y = v("at", "B", facnam = c("p", "q"), lvls = 1:2),
                     X0 = v("at", "Trt", facnam = character(0), lvls = integer(0)),
                     u1 = v("at", "Trt", facnam = "u1", lvls = 2L),
                     X1 = v("at", "Trt", facnam = "v1", lvls = 2L))
  grouped <- function(groups, extra = list(), labels = letters[seq_along(groups)],
                      plain = setdiff(unique(unlist(strsplit(labels, ":"))), names(extra)), orders = list()) {
    vars <- c(setNames(lapply(plain, function(l) v("id", "B", facnam = l, lvls = 1:2)), plain), extra)
    for (g in unique(groups[groups != ""])) vars[[paste0("str.", g)]] <- v("id", "B", facnam = g)
    # The component's order is the group's number of columns: 2 per label
    # unless orders says otherwise.
    comp <- function(g) {
      runs <- rle(groups)
      n <- if (is.null(orders[[g]])) 2L * runs$lengths[runs$values == g][1] else orders[[g]]
      list(list(FacNam = "comp", Fun = "id", Lvls = seq_len(n), Argv = character(0)))
    }
    random <- lapply(names(vars), function(nm)
      if (startsWith(nm, "str.")) list(Call = comp(substring(nm, 5))) else list())
    fo(vars, labels, 0L, groups, random)
  }
  iv_for <- function(keys)
    setNames(lapply(keys, function(k)
      setNames(list(list(model = "", size = 1L, initial = NA_real_), list(initial = NA_real_)),
               c("variance", k))), keys)
)R";

// Outcome of one make_formula call. The Formula is allocated before the call, so a test can check
// what is left in it after a failure. error holds the ZkError message and is empty on success;
// console holds everything printed during the call.
struct Read {
  std::unique_ptr<Formula> f = std::make_unique<Formula>();
  std::string error;
  std::string console;
};

// Shape of a formula: per group, its terms as "label@seq".
using Shape = std::vector<std::vector<std::string>>;

// Flattens the groups into "label@seq" strings, so one comparison checks group boundaries, term
// order and sequence numbers together; e.g. an at() label with levels u and w gives {"u:B@0"},
// {"w:B@0"}, two groups with the same number.
Shape shape(const Formula& f) {
  Shape s;
  for (const Struc_grp* g : f.struc_grps) {
    s.emplace_back();
    for (const Term* t : g->terms) s.back().push_back(t->name + "@" + std::to_string(t->seq_no));
  }
  return s;
}

// Takes the first element of the R result; the code must yield an R integer vector of length one
// or more, as length() and match() - 1L do.
int r_int(const std::string& code) { return INTEGER(r_eval(code))[0]; }

// Expected Factor fields in aggregate order: the six strings, then argv, then inAval,
// levels_in_factor, levels_in_data and col_in_data; the brace lists in the tests rely on this
// order.
struct Want {
  std::string name, vars_name, base_name, constructor, model, call;
  std::vector<std::string> argv;
  int inAval, levels_in_factor, levels_in_data, col_in_data;
};

// Compares every field separately under a trace naming the factor, so a mismatch shows which
// factor and which field differ.
void expect_factor(const Factor& f, const Want& w) {
  SCOPED_TRACE("factor " + w.name);
  EXPECT_EQ(f.name, w.name);
  EXPECT_EQ(f.vars_name, w.vars_name);
  EXPECT_EQ(f.base_name, w.base_name);
  EXPECT_EQ(f.constructor, w.constructor);
  EXPECT_EQ(f.model, w.model);
  EXPECT_EQ(f.call, w.call);
  EXPECT_EQ(f.argv, w.argv);
  EXPECT_EQ(f.inAval, w.inAval);
  EXPECT_EQ(f.levels_in_factor, w.levels_in_factor);
  EXPECT_EQ(f.levels_in_data, w.levels_in_data);
  EXPECT_EQ(f.col_in_data, w.col_in_data);
}

// Fixture shared by all tests; each test gets its own registry state and DATA built from d.
class ReadFormulaTest : public ::testing::Test {
protected:
  // Runs once per suite in R's global environment; tests change fixtures only on copies inside
  // local(), so vars_fixed, d and the helpers stay as defined here for every test.
  static void SetUpTestSuite() { r_eval(kFixtures); }
  // The registry is copied before init so TearDown can restore it; DATA is rebuilt from d each
  // time, so no test sees another's data state.
  void SetUp() override {
    saved_ = VREG.registry;
    VREG.init();
    df_ = r_eval("d");
    data_.init(df_);
    *data_.mv_ind() = -1e-37;
  }
  // Restores the registry saved in SetUp and releases the R objects kept alive by r_eval during
  // the test.
  void TearDown() override {
    VREG.registry = saved_;
    r_release_all();
  }

  // Both R expressions are evaluated before capture starts, so console only holds what
  // make_formula prints. Only ZkError is caught: any other exception escapes and fails the test.
  // The default "NULL" passes R's NULL as the initial values.
  Read read_formula(const std::string& fo_code, const std::string& iv_code = "NULL") {
    Read r;
    SEXP fo = r_eval(fo_code);
    SEXP iv = r_eval(iv_code);
    console_capture_begin();
    try {
      make_formula(*r.f, fo, iv, data_);
    } catch (const ZkError& e) {
      r.error = e.what();
    }
    r.console = console_capture_end();
    return r;
  }

  // Distinct non-missing values and 0-based position of a data column, by R.
  int distinct(const std::string& col) { return r_int("length(unique(na.omit(d$" + col + ")))"); }
  // 0-based position via match() - 1; with d's columns A, B, x, Trt, c1, c2, Rep, Row, Col,
  // col("A") is 0, col("x") is 2 and col("Trt") is 3.
  int col(const std::string& col) { return r_int("match('" + col + "', names(d)) - 1L"); }

  // The data frame d, read again in every SetUp and handed to data_.init.
  SEXP df_ = R_NilValue;
  DATA data_;

private:
  // The registry as it was before SetUp's init, put back in TearDown.
  std::map<std::string, std::function<VMtx<double>*()>> saved_;
};

// ---- fixed formulas ----------------------------------------------------------

TEST_F(ReadFormulaTest, EmptyAndInterceptOnlyFormulas) {
  // No labels and intercept 0 give no group at all.
  Read none = read_formula("fo(list(), character(0), 0L)");
  ASSERT_EQ(none.error, "");
  EXPECT_TRUE(none.f->struc_grps.empty());
  EXPECT_EQ(none.f->intercept, 0);

  // no labels at all, and an intercept given as logical
  Read only = read_formula(
      "local({ f <- fo(list(), character(0), TRUE); attr(f$Terms.obj, 'term.labels') <- NULL; f })");
  // Removing term.labels and passing TRUE still yields an intercept of 1 and a single (Intercept)
  // group.
  ASSERT_EQ(only.error, "");
  EXPECT_EQ(only.f->intercept, 1);
  ASSERT_EQ(shape(*only.f), (Shape{{"(Intercept)@0"}}));
  const Struc_grp& g = *only.f->struc_grps[0];
  EXPECT_EQ(g.name, "(Intercept)");
  EXPECT_EQ(g.outer_vm, nullptr);
  EXPECT_TRUE(g.vms.empty());
  ASSERT_EQ(g.terms[0]->factors.size(), 1u);
  // The intercept factor has fixed values: 1 level in the factor, 0 levels in data and column -1,
  // with no data column read.
  expect_factor(*g.terms[0]->factors[0], {"(Intercept)", "(Intercept)", "(Intercept)", "(Intercept)", "id",
                                          "(Intercept)", {}, 0, 1, 0, -1});
  EXPECT_EQ(g.terms[0]->size, 1);
}

TEST_F(ReadFormulaTest, FixedFormulaGivesOneGroupPerTermWithItsFactors) {
  // Five labels plus the intercept give six groups, numbered 0 for the intercept and 1 to 5 for
  // the labels in order.
  Read r = read_formula("fo(vars_fixed, c('A', 'A:B', 'x', 'g', 'xpr(~ x:A)'), 1L)");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.console, "");
  EXPECT_EQ(r.f->intercept, 1);
  ASSERT_EQ(shape(*r.f), (Shape{{"(Intercept)@0"}, {"A@1"}, {"A:B@2"}, {"x@3"}, {"g@4"}, {"xpr(~ x:A)@5"}}));

  // A's inAval 2 comes from attr(d$A, "inAval"), its 3 factor levels from Lvls 1:3; distinct("A")
  // counts 1, 2, 3 and drops the NA, also 3.
  const Want A = {"A", "A", "A", "id", "id", "A", {}, 2, 3, distinct("A"), col("A")};
  const Want B = {"B", "B", "B", "id", "id", "B", {}, 0, 2, distinct("B"), col("B")};
  const auto& gs = r.f->struc_grps;
  expect_factor(*gs[1]->terms[0]->factors[0], A);
  ASSERT_EQ(gs[2]->terms[0]->factors.size(), 2u);
  expect_factor(*gs[2]->terms[0]->factors[0], A);
  expect_factor(*gs[2]->terms[0]->factors[1], B);
  // Term size is the product of the factors' levels: 3 levels of A times 2 of B gives 6.
  EXPECT_EQ(gs[2]->terms[0]->size, 6);
  EXPECT_EQ(gs[2]->name, "A:B");
  // covariate: a term function, so its model is id
  expect_factor(*gs[3]->terms[0]->factors[0],
                {"x", "x", "x", "lin", "id", "lin(x)", {"x"}, 0, 1, distinct("x"), col("x")});
  // grp(): the level count is its own, the column that of its first argument
  expect_factor(*gs[4]->terms[0]->factors[0], {"g", "g", "g", "grp", "id", "grp(g)", {"c1", "c2"}, 0, 3, 3, col("c1")});
  // a label holding "~" is one factor, never split at ":"
  ASSERT_EQ(gs[5]->terms[0]->factors.size(), 1u);
  // The base name comes from Obj "x*A", the call is built from Fun and Obj, and column -1 is
  // expected as for the intercept.
  expect_factor(*gs[5]->terms[0]->factors[0],
                {"xpr(~ x:A)", "xpr(~ x:A)", "x*A", "xpr", "id", "xpr(x*A)", {"x*A"}, 0, 4, 4, -1});
  // A formula without a "random" attribute and without initial values gets no variance models in
  // any group.
  for (const Struc_grp* g : gs) {
    EXPECT_EQ(g->outer_vm, nullptr);
    EXPECT_TRUE(g->vms.empty());
  }
}

// Intercept on with labels A:B and x gives three groups; print takes a heading and a number
// format.
TEST_F(ReadFormulaTest, PrintOutOfAFixedFormula) {
  Read r = read_formula("fo(vars_fixed, c('A:B', 'x'), 1L)");
  ASSERT_EQ(r.error, "");
  console_capture_begin();
  r.f->print("fixed", "%6.2f");
  const std::string text = console_capture_end();
  auto factor = [](const char* name, const char* vars, const char* base, const char* ctor, const char* call,
                   const char* argv, int lif, int lid, int col) {
    // One factor's block of the printout; argv is printed as a space before each argument, so
    // {"x"} appears as " x" and an empty argv as "".
    return zk_format(
        "      Factor name: %s\n      Vars name: %s\n      Base name: %s\n      Constructor: %s\n"
        "      Call: %s\n      Argv: %s\n      Levels in factor %d\n      Levels in data: %d\n"
        "      Col in data: %d\n",
        name, vars, base, ctor, call, argv, lif, lid, col);
  };
  // Order is printed as the factor count minus one (0 for x, 1 for A:B), and x's 5 levels in data
  // are d$x's distinct non-missing values 0.5, 1, 1.5, 2, 2.5.
  const std::string want =
      "fixed Formula: number of structures is 3\n"
      "Struc group 0:\n"
      "  Structure name: (Intercept)\n  Number of terms is 1\n"
      "    Term name: (Intercept)\n    Term has 1 factors\n    Order: 0\n    Size: 1\n    Sequence No: 0\n" +
      factor("(Intercept)", "(Intercept)", "(Intercept)", "(Intercept)", "(Intercept)", "", 1, 0, -1) +
      "Structure has 0 component variance matrices\n"
      "Struc group 1:\n"
      "  Structure name: A:B\n  Number of terms is 1\n"
      "    Term name: A:B\n    Term has 2 factors\n    Order: 1\n    Size: 6\n    Sequence No: 1\n" +
      factor("A", "A", "A", "id", "A", "", 3, 3, 0) + factor("B", "B", "B", "id", "B", "", 2, 2, 1) +
      "Structure has 0 component variance matrices\n"
      "Struc group 2:\n"
      "  Structure name: x\n  Number of terms is 1\n"
      "    Term name: x\n    Term has 1 factors\n    Order: 0\n    Size: 1\n    Sequence No: 2\n" +
      factor("x", "x", "x", "lin", "lin(x)", " x", 1, 5, 2) + "Structure has 0 component variance matrices\n";
  // The comparison is exact, down to spaces and newlines.
  EXPECT_EQ(text, want);
}

// ---- at() ------------------------------------------------------------------------

TEST_F(ReadFormulaTest, AtLabelExpandsIntoOneTermPerLevel) {
  // X is an at() factor over Trt with levels u and w; intercept 0, so X:B is numbered 0.
  Read r = read_formula("fo(vars_fixed, c('X:B', 'A'), 0L)");
  ASSERT_EQ(r.error, "");
  // each level its own group in a formula that is not random; one sequence number
  ASSERT_EQ(shape(*r.f), (Shape{{"u:B@0"}, {"w:B@0"}, {"A@1"}}));
  const int trt = distinct("Trt");
  const int trt_col = col("Trt");
  // Each level's term is the first and only term of its own group.
  const Term& u = *r.f->struc_grps[0]->terms[0];
  const Term& w = *r.f->struc_grps[1]->terms[0];
  // For an at() factor, levels_in_factor holds the selected level code: Lvls c(1L, 3L) gives u the
  // code 1 and w the code 3. vars_name stays the element name X, while base_name and the column
  // come from Obj Trt.
  expect_factor(*u.factors[0], {"u", "X", "Trt", "at", "at", "u", {"Trt"}, 0, 1, trt, trt_col});
  expect_factor(*w.factors[0], {"w", "X", "Trt", "at", "at", "w", {"Trt"}, 0, 3, trt, trt_col});
  // B still read through its own element after the at() factor
  expect_factor(*w.factors[1], {"B", "B", "B", "id", "id", "B", {}, 0, 2, distinct("B"), col("B")});
  EXPECT_EQ(u.size, 2);  // the at() factor adds no columns
}

TEST_F(ReadFormulaTest, ExpandAtCases) {
  // Calls expandAt directly with the fixture's Vars list, without reading any data.
  SEXP vars = r_eval("vars_fixed");
  struct Case {
    const char* label;
    std::vector<std::string> labels;
    const char* at_name;
  } cases[] = {
      {"A:B", {"A:B"}, ""},
      {"B:X", {"B:u", "B:w"}, "X"},
      {"X", {"u", "w"}, "X"},
      // only the first at() factor is expanded
      {"X:Y", {"u:Y", "w:Y"}, "X"},
      {"Y:A:X", {"p:A:X", "q:A:X"}, "Y"},
      {"u1:B", {"u1:B"}, "u1"},  // one level: the label as it is
      {"xpr(~ x:A)", {"xpr(~ x:A)"}, ""},
      // a piece naming no element is left for the factor reader
      {"Q:X", {"Q:u", "Q:w"}, "X"},
  };
  for (const Case& c : cases) {
    // Preset to a non-empty value to show expandAt overwrites it, with "" when the label has no
    // at() factor.
    std::string at = "stale";
    EXPECT_EQ(expandAt(vars, c.label, at), c.labels) << c.label;
    EXPECT_EQ(at, c.at_name) << c.label;
  }
}

TEST_F(ReadFormulaTest, SingleAndEmptyAtFactors) {
  // A label whose at() factor has no level would make no term, without a
  // word: it is refused, naming the factor.
  EXPECT_EQ(read_formula("fo(vars_fixed, c('X0:B', 'u1:B', 'A'), 1L)").error,
            "at() factor X0 has no levels: its \"FacNam\" is empty; give one name per level selected\n");
  // Levels are numbered from 1: level 0 selects no record.
  EXPECT_EQ(read_formula("fo(local({v <- vars_fixed; v$u1$Lvls <- 0L; v}), c('u1:B', 'A'), 1L)").error,
            "at() factor u1 selects level 0; its levels are numbered from 1\n");
  // A 0 code anywhere in Lvls is refused, here in second place after a valid 2.
  EXPECT_EQ(read_formula("fo(local({v <- vars_fixed; v$X$Lvls <- c(2L, 0L); v}), 'X:B', 1L)").error,
            "at() factor X selects level 0; its levels are numbered from 1\n");
  // A single-level at() factor keeps its label, so u1:B is one group numbered after the intercept.
  Read r = read_formula("fo(vars_fixed, c('u1:B', 'A'), 1L)");
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(shape(*r.f), (Shape{{"(Intercept)@0"}, {"u1:B@1"}, {"A@2"}}));
  // levels_in_factor is u1's only code 2; argv is empty because the element has no Argv.
  expect_factor(*r.f->struc_grps[1]->terms[0]->factors[0],
                {"u1", "u1", "Trt", "at", "at", "u1", {}, 0, 2, distinct("Trt"), col("Trt")});
}

// ---- random formulas -----------------------------------------------------------

TEST_F(ReadFormulaTest, RandomFormulaGroupsStrTermsAndCreatesTheirModels) {
  // Rep is a plain random term; Row:Col and Col form group rc, whose Call, found on the element
  // named rc, lists one component per column block.
  const char* formula = R"R(local({
    vars <- list(Rep = v("id", "Rep", lvls = 1:2), Row = v("ar1v", "Row", lvls = 1:3),
                 Col = v("ar1", "Col", lvls = 1:4), rc = v("id", "Row", facnam = "rc"))
    # Orders 4 x 4: the group's 12 + 4 columns.
    call <- list(list(FacNam = "Row", Fun = "ar1v", Lvls = 1:4, Argv = character(0)),
                 list(FacNam = "Col", Fun = "ar1", Lvls = 1:4, Argv = "c"))
    fo(vars, c("Rep", "Row:Col", "Col"), 0L, c("", "rc", "rc"),
       list(list(), list(), list(), list(Call = call)))
  }))R";
  // Keyed by the first label of each group; inside, the variance entry gives the outer parameters
  // and each component is keyed by its FacNam. tg attaches the Tgamma codes that become
  // param_type.
  const char* init = R"R(list(
    Rep = list(variance = list(model = "idv", size = 1L, initial = tg(2.5, "V")),
               Rep = list(initial = tg(numeric(0), character(0)))),
    `Row:Col` = list(variance = list(model = "idv", size = 1L, initial = tg(4, "V")),
                     Row = list(initial = tg(c(0.5, 2), c("R", "V"))),
                     Col = list(initial = tg(0.3, "R")))))R";
  Read r = read_formula(formula, init);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.console, "");
  ASSERT_EQ(shape(*r.f), (Shape{{"Rep@0"}, {"Row:Col@1", "Col@2"}}));

  const Struc_grp& rep = *r.f->struc_grps[0];
  ASSERT_NE(rep.outer_vm, nullptr);
  EXPECT_EQ(rep.outer_vm->name, "idv");
  // The outer parameter 2.5 comes from the variance entry's initial value.
  EXPECT_EQ(rep.outer_vm->param, std::vector<double>{2.5});
  ASSERT_EQ(rep.vms.size(), 1u);
  EXPECT_EQ(rep.vms[0]->name, "id");
  // Size 2 follows Rep's Lvls 1:2; an empty initial vector gives no parameters.
  EXPECT_EQ(rep.vms[0]->size, 2);
  EXPECT_TRUE(rep.vms[0]->param.empty());

  const Struc_grp& rc = *r.f->struc_grps[1];
  // A group's name joins its term labels with "+".
  EXPECT_EQ(rc.name, "Row:Col+Col");
  ASSERT_NE(rc.outer_vm, nullptr);
  EXPECT_EQ(rc.outer_vm->param, std::vector<double>{4});
  ASSERT_EQ(rc.vms.size(), 2u);
  EXPECT_EQ(rc.vms[0]->name, "ar1v");
  // Size 4 comes from the Call component's Lvls 1:4, not from Row's Vars Lvls 1:3, which still
  // gives the factor 3 levels below.
  EXPECT_EQ(rc.vms[0]->size, 4);
  EXPECT_EQ(rc.vms[0]->param, (std::vector<double>{0.5, 2}));
  // Parameter types follow the Tgamma codes in order, one per initial value.
  EXPECT_EQ(rc.vms[0]->param_type, (std::vector<std::string>{"R", "V"}));
  EXPECT_EQ(rc.vms[1]->name, "ar1");
  EXPECT_EQ(rc.vms[1]->size, 4);
  EXPECT_EQ(rc.vms[1]->param, std::vector<double>{0.3});
  // the factors of the group's terms are read like any others
  expect_factor(*rc.terms[0]->factors[0], {"Row", "Row", "Row", "ar1v", "ar1v", "ar1v(Row)", {}, 0, 3,
                                           distinct("Row"), col("Row")});
}

// Only runs of the same group name merge: G, "", G gives three separate groups, G, G, H gives a+b
// and c.
TEST_F(ReadFormulaTest, OnlyConsecutiveLabelsOfOneGroupShareIt) {
  struct Case {
    const char* groups;
    std::vector<std::string> names;
  } cases[] = {
      {"c('', 'G', 'G', '', 'H', 'H')", {"a", "b+c", "d", "e+f"}},
      {"c('G', '', 'G')", {"a", "b", "c"}},
      {"c('', 'G', 'H')", {"a", "b", "c"}},
      {"c('G', 'G', 'H')", {"a+b", "c"}},
      {"c('G', 'G')", {"a+b"}},
      {"c('', '')", {"a", "b"}},
  };
  for (const Case& c : cases) {
    // Initial values for keys a to f cover every label these cases can produce.
    Read r = read_formula(std::string("grouped(") + c.groups + ")", std::string("iv_for(letters[1:6])"));
    ASSERT_EQ(r.error, "") << c.groups;
    EXPECT_EQ(r.console, "") << c.groups;
    EXPECT_EQ(r.f->struc_names(), c.names) << c.groups;
    int seq = 0;
    for (const Struc_grp* g : r.f->struc_grps) {
      ASSERT_EQ(g->vms.size(), 1u) << c.groups;
      EXPECT_EQ(g->outer_vm, nullptr) << c.groups;
      // Sequence numbers run on across groups and never restart per group.
      for (const Term* t : g->terms) EXPECT_EQ(t->seq_no, seq++) << c.groups;
    }
  }
}

TEST_F(ReadFormulaTest, ExpandedLastLabelOfAGroupJoinsIt) {
  // X:b expands into u:b and w:b, which join group G behind b; orders G = 6 because the group now
  // has three terms at 2 columns each, not the default 2 for each of its two labels.
  Read r = read_formula("grouped(c('', 'G', 'G'), list(X = vars_fixed$X), c('a', 'b', 'X:b'), orders = list(G = 6))",
                        "iv_for(c('a', 'b'))");
  ASSERT_EQ(r.error, "");
  // Both expanded terms share sequence number 2.
  ASSERT_EQ(shape(*r.f), (Shape{{"a@0"}, {"b@1", "u:b@2", "w:b@2"}}));
}

// The G parameters are found under the factors' first FacNam, a level name
// of an at() expansion standing as it is; a wrong key finds none and stops.
TEST_F(ReadFormulaTest, GParametersAreNamedByTheFactorsFacNam) {
  // The group's G parameters are keyed by u:b, the first level name of the expansion, and orders G
  // = 4 covers its two terms.
  Read lvl = read_formula("grouped(c('', 'G'), list(X = vars_fixed$X), c('a', 'X:b'), orders = list(G = 4))",
                          "iv_for(c('a', 'u:b'))");
  ASSERT_EQ(lvl.error, "");
  ASSERT_EQ(shape(*lvl.f), (Shape{{"a@0"}, {"u:b@1", "w:b@1"}}));

  // Element bb has FacNam B2, so its G parameters are found under B2 rather than under the label.
  Read fac = read_formula("grouped(c('', ''), list(bb = v('id', 'B', facnam = 'B2', lvls = 1:2)), c('a', 'bb'))",
                          "iv_for(c('a', 'B2'))");
  ASSERT_EQ(fac.error, "");
  ASSERT_EQ(shape(*fac.f), (Shape{{"a@0"}, {"bb@1"}}));
  // The factor's name is also taken from FacNam, not from the label.
  EXPECT_EQ(fac.f->struc_grps[1]->terms[0]->factors[0]->name, "B2");
}

// ---- failures ------------------------------------------------------------------

#define ZK_FUNCTIONS \
  "ar1, ar1h, ar1v, at, cor, corg, corgh, corgv, corh, corv, diag, grp, id, ide, idh, idv, lin, tvrk, us, vm, vrk, xpr"

// Each case pairs an R formula, an R initial-values expression and the exact message of the
// ZkError that make_formula throws.
TEST_F(ReadFormulaTest, MessagesOfBadFormulaObjects) {
  struct Case {
    const char* formula;
    const char* init;
    const char* message;
  } cases[] = {
      // the term is named in front of the factor (the entry point adds the formula)
      {"fo(vars_fixed, 'Z')", "NULL", "Term Z: Neither Z nor  found in Vars list\n"},
      {"fo(NULL, 'A')", "NULL", "Term A: Neither A nor  found in Vars list\n"},
      // a name that is neither an element nor a level of the label's at() factor
      {"fo(vars_fixed, 'X:Q')", "NULL", "Term X:Q: Neither Q nor X found in Vars list\n"},
      {"fo(vars_fixed, 'Q:X')", "NULL", "Term Q:X: Neither Q nor X found in Vars list\n"},
      // the second at() factor stays unexpanded and is none of its own levels
      {"fo(vars_fixed, 'X:Y')", "NULL", "Level Y of at() factor Y not found in its FacNam\n"},
      {"fo(vars_fixed, 'X1:B')", "NULL", "Level X1 of at() factor X1 not found in its FacNam\n"},
      {"fo(list(X = v('at', 'Trt', c('u', 'w'), lvls = 1L)), 'X')", "NULL",
       "Component \"Lvls\" of Vars$X has 1 codes for 2 levels\n"},
      {"fo(list(X = v('at', 'Trt', c('u', 'w'), lvls = c(1, NA))), 'X')", "NULL",
       "Component \"Lvls\" of Vars$X holds NA\n"},
      {"fo(list(X = v('at', 'Trt', c('u', 'w'), lvls = list(1, 2))), 'X')", "NULL",
       "Component \"Lvls\" of Vars$X is not numeric\n"},
      // a function that is no keyword, named with the ones there are
      {"fo(list(O = v('own', 'A')), 'O')", "NULL",
       "Term O: factor O has function own, which is not known; the functions of a factor are " ZK_FUNCTIONS
       " (own() is given as a component of a str() group)\n"},
      {"fo(list(O = v('ID', 'A')), 'O')", "NULL",
       "Term O: factor O has function ID, which is not known; the functions of a factor are " ZK_FUNCTIONS "\n"},
      {"fo(list(N = v('id', 'nocol')), 'N')", "NULL", "Factor nocol reads data column nocol, which the data do not have\n"},
      // Each grp() argument names the data column read in its place.
      {"fo(list(g = v('grp', 'g', argv = 'nocol')), 'g')", "NULL", "grp() factor g: argument nocol is not a data column\n"},
      {"fo(list(g = v('grp', 'g', lvls = 1:2, argv = c('Col', 'Col2'))), 'g')", "NULL",
       "grp() factor g: argument Col2 is not a data column\n"},
      {"fo(list(g = v('grp', 'g', lvls = 1:2, argv = c('c1', 'Rep'))), 'g')", "NULL",
       "grp() factor g: its arguments must name consecutive data columns; Rep does not follow c1\n"},
      {"fo(list(g = v('grp', 'g', lvls = 1:2, argv = c('c2', 'c1'))), 'g')", "NULL",
       "grp() factor g: its arguments must name consecutive data columns; c1 does not follow c2\n"},
      // Numbers are read without R's coercion and its warnings.
      {"fo(list(), character(0), 'a')", "NULL", "The \"intercept\" attribute of Terms.obj is not a number\n"},
      {"fo(list(), character(0), 3e9)", "NULL",
       "The \"intercept\" attribute of Terms.obj is out of the integer range\n"},
      {"fo(list(X = v('at', 'Trt', facnam = c('u', 'w'), lvls = c('1', 'x'))), 'X')", "NULL",
       "Component \"Lvls\" of Vars$X is not a number\n"},
      // A long vector (here a compact sequence, never allocated) has no int length.
      {"fo(list(N = v('id', 'A', lvls = 1:2^31)), 'N')", "NULL",
       "Component \"Lvls\" of Vars$N has 2147483648 elements, too many\n"},
      {"fo(list(g = v('grp', 'g')), 'g')", "NULL", "grp() factor g has no arguments\n"},
      {"fo(list(A = list(Obj = 'A')), 'A')", "NULL", "Vars$A has no component \"Fun\"\n"},
      {"fo(list(A = 'id'), 'A')", "NULL", "Vars$A is not a list\n"},
      {"fo(list(A = v(1, 'A')), 'A')", "NULL", "Component \"Fun\" of Vars$A is not a character value\n"},
      {"fo(list(A = v(character(0), 'A')), 'A')", "NULL", "Component \"Fun\" of Vars$A is not a character value\n"},
      {"fo(list(A = v('id', 'A', facnam = NA_character_)), 'A')", "NULL", "Component \"FacNam\" of Vars$A is NA\n"},
      {"fo(list(A = v('id', 'A')[-4]), 'A')", "NULL", "Vars$A has no component \"Call\"\n"},
      {"fo(list(A = v('id', 'A')[-5]), 'A')", "NULL", "Vars$A has no component \"Lvls\"\n"},
      {"fo(list(A = v('id', 'A', argv = 1)), 'A')", "NULL", "Component \"Argv\" of Vars$A is not a character vector\n"},
      {"fo(list(X = v('at', 'Trt', facnam = 1)), 'X')", "NULL",
       "Component \"FacNam\" of Vars$X is not a character vector\n"},
      // the formula object and its terms
      {"'x'", "NULL", "The formula object is not a list\n"},
      {"list(Vars = 'A', Terms.obj = 1)", "NULL", "Component \"Vars\" of the formula object is not a list\n"},
      {"list(Vars = list())", "NULL", "Terms.obj has no \"intercept\" attribute\n"},
      {"fo(list(), character(0), NA)", "NULL", "The \"intercept\" attribute of Terms.obj holds NA\n"},
      {"fo(list(), character(0), integer(0))", "NULL", "The \"intercept\" attribute of Terms.obj is empty\n"},
      {"fo(list(), character(0), list(1))", "NULL", "The \"intercept\" attribute of Terms.obj is not numeric\n"},
      {"fo(list(), 1:2)", "NULL", "The \"term.labels\" attribute of Terms.obj is not a character vector\n"},
      {"fo(vars_fixed, c('A', 'B'), 0L, '')", "NULL",
       "The \"str.group\" attribute of Terms.obj has 1 elements for 2 term labels\n"},
      {"fo(vars_fixed, 'A', 0L, 1)", "NULL", "The \"str.group\" attribute of Terms.obj is not a character vector\n"},
      {"grouped('')", "1:3", "The initial values of the variance parameters are not a list\n"},
  };
  // The formula text is streamed on failure, so the case that failed can be identified.
  for (const Case& c : cases) EXPECT_EQ(read_formula(c.formula, c.init).error, c.message) << c.formula;
}

// Failures in finding a str() group's Call or its G parameters; the initial values come from
// iv_for except where a case tests their absence or shape.
TEST_F(ReadFormulaTest, MessagesOfStrGroups) {
  struct Case {
    const char* formula;
    const char* init;
    const char* message;
  } cases[] = {
      // no Vars element has the group name as its first FacNam, also after a
      // group whose Call was found
      {"local({ f <- grouped(c('G', 'K')); f$Vars$str.K <- NULL; f })", "iv_for(c('a', 'b'))",
       "Cannot find Var$Call component for group K\n"},
      {"local({ f <- grouped('G'); attr(f, 'random') <- NULL; f })", "iv_for('a')",
       "Cannot find Var$Call component for group G\n"},
      // the random Vars is shorter than Vars, or its element has no Call
      {"local({ f <- grouped('G'); attr(f, 'random')$Vars <- list(list()); f })", "iv_for('a')",
       "Cannot find Var$Call component for group G\n"},
      {"local({ f <- grouped('G'); attr(f, 'random')$Vars[[2]] <- list(x = 1); f })", "iv_for('a')",
       "Cannot find Var$Call component for group G\n"},
      {"local({ f <- grouped('G'); attr(f, 'random') <- 'x'; f })", "iv_for('a')",
       "Cannot find Var$Call component for group G\n"},
      // errors of the descriptions pass through
      {"grouped('G')", "NULL", "G.Param is NULL for str()\n"},
      {"grouped('G')", "list(a = list(variance = list(model = 'idv', size = 1L, initial = 2)))",
       "No Tgamma attribute\n"},
      {"grouped('')", "list()", "No initial values (G.Param) for random term a\n"},
      // an intercept in a random formula has no G parameters
      {"local({ f <- grouped(''); attr(f$Terms.obj, 'intercept') <- 1L; f })", "iv_for('a')",
       "No initial values (G.Param) for random term (Intercept)\n"},
  };
  // The formula text is streamed on failure, so the case that failed can be identified.
  for (const Case& c : cases) EXPECT_EQ(read_formula(c.formula, c.init).error, c.message) << c.formula;
}

// Labels a, b and c are built before nope:a fails, with b and c in the still-open str() group G.
TEST_F(ReadFormulaTest, FailureAfterGroupsWereMadeReleasesThem) {
  // a plain group, an open str() group and a term are built before the
  // fourth label fails; the sanitizer build reports anything left behind
  Read r = read_formula("grouped(c('', 'G', 'G', ''), labels = c('a', 'b', 'c', 'nope:a'), plain = c('a', 'b', 'c'))",
                "iv_for(letters)");
  // nope:a has no at() factor, so the second name in the message is empty, hence the double space.
  EXPECT_EQ(r.error, "Term nope:a: Neither nope nor  found in Vars list\n");
  // After the failure the Formula holds no groups, including the ones made before it.
  EXPECT_TRUE(r.f->struc_grps.empty());
}

// A non-list Vars shows that factor_info answers (Intercept) from fixed values alone; the returned
// Factor is owned by the unique_ptr, and alt is only passed as an output argument.
TEST_F(ReadFormulaTest, FactorInfoOfTheInterceptDoesNotReadVars) {
  SEXP vars = r_eval("'not a list'");
  std::string name = "(Intercept)", alt;
  std::unique_ptr<Factor> f(factor_info(vars, name, data_, alt));
  expect_factor(*f, {"(Intercept)", "(Intercept)", "(Intercept)", "(Intercept)", "id", "(Intercept)", {}, 0, 1, 0,
                     -1});
}

}  // namespace
