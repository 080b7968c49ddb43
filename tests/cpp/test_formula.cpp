/*
 * Tests for the formula classes: factors, terms, structure groups and whole formulas. The helpers
 * at the top build factor records, terms and groups the way the formula reader does, and the
 * fixture loads the R fixtures once per suite. Each test saves the VREG registry before it runs
 * and puts it back afterwards. The tests check term sizes and orders, group names and equation
 * counts, and inverse rows against R's solve() of the scaled direct product. They also check the
 * messages that end the call on bad indices or unknown models, and that a formula deletes each
 * group once.
 */
#include "test_support.h"
#include "members.h"

#include "console.h"
#include "embedded_r.h"
#include "known.h"
#include "known_models.h"
#include "own.h"
#include "registrar.h"
#include "zkerror.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

// These checks run at compile time, so making any of these types copyable stops the test build
// with the given message.
static_assert(!std::is_copy_constructible<Formula>::value && !std::is_copy_assignable<Formula>::value,
              "a formula owns its groups");
static_assert(!std::is_copy_constructible<Struc_grp>::value && !std::is_copy_constructible<Term>::value,
              "groups and terms own what they hold");

namespace {
using Grid = std::vector<std::vector<double>>;

// A factor record as the formula reader fills one; the two level counts
// differ so that a swap shows.
FAC_INFO fac(const std::string& name, const std::string& ctor, int levels, int in_data = 0, int col = 0) {
  FAC_INFO i;
  i.name = name;
  i.vars_name = name + "_v";
  i.base_name = name + "_col";
  i.constructor = ctor;
  // The grp, lin and xpr constructors all get model "id"; any other constructor is its own model,
  // e.g. fac("t", "ar1v", 2) has model "ar1v".
  i.model = ctor == "grp" || ctor == "lin" || ctor == "xpr" ? "id" : ctor;
  i.call = ctor + "(" + name + ")";
  // The argv entries come from the name, e.g. "Blk" gives {"Blk_a1", "Blk_a2"}, which the print
  // test expects word for word.
  i.argv = {name + "_a1", name + "_a2"};
  i.inAval = 0;
  i.levels_in_factor = levels;
  i.levels_in_data = in_data;
  i.col_in_data = col;
  return i;
}

// Factor::fresh returns the factor it filled, so the new object comes straight back to the term
// that takes it.
Factor* factor(const FAC_INFO& i) { return (new Factor)->fresh(i); }

Term* term(const std::vector<FAC_INFO>& infos, const std::string& label, int seq = 0) {
  std::vector<Factor*> fs;
  for (const FAC_INFO& i : infos) fs.push_back(factor(i));
  // The unique_ptr holds the term while add_term runs and hands it to the caller only after
  // add_term has returned.
  auto t = std::make_unique<Term>();
  t->add_term(fs, label, seq);
  return t.release();
}

// With the defaults the model has no parameters, types or arguments, as in str("vm", 5) or the
// empty outer str("", 0).
STR_INFO str(const std::string& model, int size, std::vector<double> param = {},
             std::vector<std::string> types = {}, std::vector<std::string> args = {}) {
  STR_INFO s;
  s.model = model;
  s.size = size;
  s.param = std::move(param);
  s.param_type = std::move(types);
  s.args = std::move(args);
  return s;
}

// A group completed as the reader completes one; a failure leaves the group
// (and what it took over) with the caller's pointer.
void complete(Struc_grp& g, const std::vector<Term*>& ts, std::vector<STR_INFO> infos, STR_INFO outer,
              known_struct<double> known = {}) {
  g.fresh(ts, infos, known, outer);
}

Struc_grp* plain_group(const std::vector<Term*>& ts) {
  auto* g = new Struc_grp;
  // There are no component models, and the outer record has an empty model, so the group gets no
  // outer model (outer_vm stays null).
  complete(*g, ts, {}, str("", 0));
  return g;
}

// A known-structure table of its own, apart from the process-wide one.
struct Table : Known<double> {
  // getVmAttr fills the record for a label from this table. The fixtures hold two labels: labK for
  // the sparse sK and labG for the dense sG.
  known_struct<double> of(const std::string& label) {
    known_struct<double> ks;
    getVmAttr(label, ks);
    return ks;
  }
};

// K: sparse symmetric positive definite of order 5, as its lower triangle of
// triplets; G: dense positive definite of order 4; zk_spd: the own function.
const char* kFixtures = R"(
  info1 <- function(src, tolvane, inverse)
    list(Source = src, singG = "no", inverse = inverse, tolvane = tolvane, logdet = 0,
         geneticGroups = c(0L, 0L))
  K <- matrix(0, 5, 5)
  K[cbind(c(2, 4, 5, 3), c(1, 2, 3, 1))] <- c(0.7, -1.1, 0.4, 0.9)
  K <- K + t(K); diag(K) <- c(6, 7, 5, 8, 6)
  idx <- which(lower.tri(K, diag = TRUE) & K != 0, arr.ind = TRUE)
  idx <- idx[order(idx[, 1], idx[, 2]), ]
  tri <- cbind(idx[, 1], idx[, 2], K[idx])
  set.seed(11); X <- matrix(rnorm(24), 6); G <- crossprod(X) + diag(4)
  zk_spd <- function(order) { set.seed(order); X <- matrix(rnorm(order * (order + 2)), order + 2)
                              crossprod(X) + diag(order) }
  ar1 <- function(n, phi) phi^abs(outer(1:n, 1:n, "-"))
  cs <- function(n, rho) { M <- matrix(rho, n, n); diag(M) <- 1; M }
  known_list <- list(obj = list(sK = tri, sG = G),
                     info = list(labK = info1("sK", 0L, 1L), labG = info1("sG", 1L, 0L)))
)";

// The R fixtures are evaluated once for the whole suite. The registry is saved and restored around
// each test, so whatever VREG.init or a test registers does not carry into the next test.
class FormulaTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { r_eval(kFixtures); }
  void SetUp() override {
    // The copy is taken before init, so TearDown can restore the registry exactly as it was found.
    saved = VREG.registry;
    VREG.init();
  }
  void TearDown() override {
    VREG.registry = saved;
    // This releases the R objects the test kept alive, so nothing protected outlives its test.
    r_release_all();
  }

private:
  // Maps each model name to the factory that makes it; the map is copied as a whole.
  std::map<std::string, std::function<VMtx<double>*()>> saved;
};

// A sparse row spread over its length; every index in range and listed once.
std::vector<double> spread(const Vsp<double>& r) {
  // A negative len is clamped to zero, so a broken row cannot ask for a huge vector.
  std::vector<double> d(static_cast<size_t>(std::max(r.len, 0)), 0.0);
  std::vector<bool> seen(d.size(), false);
  EXPECT_EQ(r.idx.size(), r.val.size());
  // The loop is bounded by both sizes, so a length mismatch reported above does not read past
  // either vector.
  for (size_t k = 0; k < r.idx.size() && k < r.val.size(); k++) {
    const int j = r.idx[k];
    EXPECT_TRUE(j >= 0 && j < r.len) << "index " << j;
    // An out-of-range index has already failed its expectation, so it is skipped here to keep seen
    // and d in bounds.
    if (j < 0 || j >= r.len) continue;
    EXPECT_FALSE(seen[j]) << "index " << j << " listed twice";
    seen[j] = true;
    d[j] = r.val[k];
  }
  return d;
}

// R stores matrices column-major, so element (i, j) sits at i + j*n. The matrix is taken to be
// square, since the row count stands for both sides. The size_t cast keeps j*n from overflowing
// int.
Grid grid_of(SEXP m) {
  const int n = Rf_nrows(m);
  Grid g(n, std::vector<double>(n));
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) g[i][j] = REAL(m)[i + static_cast<size_t>(j) * n];
  return g;
}

// Every row of the group's inverse, in both forms, against want; dense
// inverses leave out magnitudes below 1e-8, so such an element may be 0.
// The in-place form starts from a vector holding a stale entry, and must give
// the whole row also when a component's matrix is sparse.
void expect_inverse_rows(Struc_grp& g, const Grid& want, const std::string& what) {
  const int n = static_cast<int>(want.size());
  for (int i = 0; i < n; i++) {
    Vsp<double> by_value = g.getSparseInvRow(i);
    Vsp<double> in_place(n);
    // This stale entry must not survive the call, and any leftover index would fail spread's range
    // or duplicate checks.
    in_place.idx = {99};
    in_place.val = {99.0};
    g.getSparseInvRow(i, in_place);
    for (const Vsp<double>* r : {&by_value, &in_place}) {
      const std::string form = what + (r == &by_value ? " by value" : " in place") + " row " + std::to_string(i);
      ASSERT_EQ(r->len, n) << form;
      const std::vector<double> got = spread(*r);
      for (int j = 0; j < n; j++) {
        // Tolerance is relative: for a wanted value of 2.0 a difference up to 3e-9 passes.
        if (got[j] == 0.0 && std::fabs(want[i][j]) < 1e-8) continue;
        EXPECT_NEAR(got[j], want[i][j], 1e-9 * (1.0 + std::fabs(want[i][j]))) << form << " column " << j;
      }
    }
  }
}
}  // namespace

TEST_F(FormulaTest, FactorTakesEveryMemberByNameAndPrintsItsLines) {
  FAC_INFO i = fac("Blk", "ar1v", 7, 5, 3);
  i.inAval = 2;
  i.model = "ar1v";
  Factor f;
  EXPECT_EQ(f.fresh(i), &f);
  EXPECT_EQ(f.name, "Blk");
  EXPECT_EQ(f.vars_name, "Blk_v");
  EXPECT_EQ(f.base_name, "Blk_col");
  EXPECT_EQ(f.constructor, "ar1v");
  EXPECT_EQ(f.model, "ar1v");
  EXPECT_EQ(f.call, "ar1v(Blk)");
  EXPECT_EQ(f.argv, (std::vector<std::string>{"Blk_a1", "Blk_a2"}));
  EXPECT_EQ(f.inAval, 2);
  EXPECT_EQ(f.levels_in_factor, 7);
  EXPECT_EQ(f.levels_in_data, 5);
  EXPECT_EQ(f.col_in_data, 3);
  EXPECT_EQ(printed([&] { f.print(); }),
            "      Factor name: Blk\n"
            "      Vars name: Blk_v\n"
            "      Base name: Blk_col\n"
            "      Constructor: ar1v\n"
            "      Call: ar1v(Blk)\n"
            "      Argv:  Blk_a1 Blk_a2\n"
            "      Levels in factor 7\n"
            "      Levels in data: 5\n"
            "      Col in data: 3\n");
  // Each argument is printed after a space, so an empty argv leaves "Argv: " with one space before
  // the newline.
  f.argv.clear();
  EXPECT_NE(printed([&] { f.print(); }).find("      Argv: \n"), std::string::npos);
}

// An at() factor selects records, so only the other factors give columns.
TEST_F(FormulaTest, TermSizeIsTheProductOfTheLevelsOfItsNonAtFactors) {
  struct Case {
    std::vector<FAC_INFO> factors;
    int size, order;
  };
  // The cases give the order as the factor count minus one and the size as the product over the
  // non-at factors. For example, grp(3) x lin(1) x ar1v(2) gives size 6 and order 2, while at(2)
  // with B(5) gives 5.
  const Case cases[] = {
      {{fac("A", "id", 3), fac("B", "id", 4)}, 12, 1},
      {{fac("u", "at", 2), fac("B", "id", 5)}, 5, 1},
      {{fac("u", "at", 3)}, 1, 0},
      {{fac("g", "grp", 3), fac("x", "lin", 1), fac("t", "ar1v", 2)}, 6, 2},
      {{fac("(Intercept)", "(Intercept)", 1)}, 1, 0},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Term> t(term(c.factors, "T", 4));
    EXPECT_EQ(t->size, c.size) << c.factors.size() << " factors, first " << c.factors[0].name;
    EXPECT_EQ(t->order, c.order);
    EXPECT_EQ(t->seq_no, 4);
    ASSERT_EQ(t->factors.size(), c.factors.size());
    for (size_t k = 0; k < c.factors.size(); k++) EXPECT_EQ(t->factors[k]->name, c.factors[k].name);
  }

  std::unique_ptr<Term> t(term({fac("A", "id", 3, 2, 0), fac("B", "id", 4, 4, 1)}, "A:B", 2));
  std::string want =
      "    Term name: A:B\n"
      "    Term has 2 factors\n"
      "    Order: 1\n"
      "    Size: 12\n"
      "    Sequence No: 2\n";
  // A term prints its own header first, then each factor's lines in order.
  want += printed([&] { t->factors[0]->print(); }) + printed([&] { t->factors[1]->print(); });
  EXPECT_EQ(printed([&] { t->print(); }), want);

  // 70000 times 70000 is 4900000000, which is above 2147483647, so building the term ends the
  // call.
  EXPECT_EQ(error_of([] { std::unique_ptr<Term> big(term({fac("A", "id", 70000), fac("B", "id", 70000)}, "A:B")); }),
            "A:B: size 4900000000 does not fit a 32-bit index\n");
}

TEST_F(FormulaTest, GroupIsNamedByItsTermLabelsAndHasNoOuterModelForAnEmptyKeyword) {
  // A group with one term takes that term's label as its name and that term's size as its neq.
  // With no component models, svm_sz is 1.
  std::unique_ptr<Struc_grp> one(plain_group({term({fac("A", "id", 3)}, "A")}));
  EXPECT_EQ(one->name, "A");
  EXPECT_EQ(one->outer_vm, nullptr);
  EXPECT_TRUE(one->vms.empty());
  EXPECT_EQ(one->neq(), 3);
  EXPECT_EQ(one->svm_sz(), 1);

  // Labels are joined with "+", and neq adds the term sizes: 3 + 2*4 = 11.
  std::unique_ptr<Struc_grp> two(
      plain_group({term({fac("A", "id", 3)}, "A"), term({fac("B", "id", 2), fac("D", "id", 4)}, "B:D")}));
  EXPECT_EQ(two->name, "A+B:D");
  EXPECT_EQ(two->neq(), 11);
}

// The group's variance is the outer model's first parameter times the
// direct product of its components; each case gives that matrix in R.
// Together the cases make every component kind ready in its own way: own
// through its R function, vm, vrk and tvrk on the known structure, the
// others through store.
TEST_F(FormulaTest, InverseRowsMatchTheDenseInverseOfTheScaledDirectProduct) {
  Table table;
  table.init(r_eval("known_list"));
  const std::vector<std::string> V1 = {"V"}, V2 = {"V", "V"}, RV = {"R", "V"};
  struct Case {
    const char* what;
    std::vector<STR_INFO> comps;
    STR_INFO outer;
    const char* label;  // known structure for vm, vrk and tvrk components
    const char* r_variance;
  };
  // Each component's R parameter is its correlation and its V parameter its variance. For example,
  // ar1v(0.6, 2.0) under outer 4 gives 4 * 2 * ar1(4, 0.6).
  const Case cases[] = {
      {"ar1v, outer 4", {str("ar1v", 4, {0.6, 2.0}, RV)}, str("idv", 1, {4.0}, V1), "", "4 * 2 * ar1(4, 0.6)"},
      {"corv, outer without parameters", {str("corv", 3, {0.3, 1.5}, RV)}, str("id", 1), "", "1.5 * cs(3, 0.3)"},
      {"idh, no outer", {str("idh", 3, {1.0, 2.0, 3.0}, {"V", "V", "V"})}, str("", 0), "", "diag(c(1, 2, 3))"},
      {"us, outer 0.5", {str("us", 2, {2.0, 0.5, 3.0}, {"V", "V", "V"})}, str("idv", 1, {0.5}, V1), "",
       "0.5 * matrix(c(2, 0.5, 0.5, 3), 2)"},
      {"vm, outer 2", {str("vm", 5)}, str("idv", 1, {2.0}, V1), "labK", "2 * solve(K)"},
      {"vrk, outer 1.5", {str("vrk", 4, {2.0, 0.5}, V2)}, str("idv", 1, {1.5}, V1), "labG",
       "1.5 * (2 * G + 0.5 * diag(4))"},
      {"tvrk", {str("tvrk", 5, {2.0, 0.5}, V2)}, str("", 0), "labK", "2 * solve(K) + 0.5 * diag(5)"},
      {"own", {str("own", 3, {1.0}, V1, {"zk_spd", "ignored"})}, str("idv", 1, {3.0}, V1), "", "3 * zk_spd(3)"},
      {"ar1v x corv, outer 4",
       {str("ar1v", 2, {0.5, 2.0}, RV), str("corv", 3, {0.2, 1.0}, RV)},
       str("idv", 1, {4.0}, V1),
       "",
       "4 * kronecker(2 * ar1(2, 0.5), cs(3, 0.2))"},
      {"own x vm x ar1",
       {str("own", 2, {1.0}, V1, {"zk_spd"}), str("vm", 5), str("ar1", 3, {-0.4}, {"R"})},
       str("idv", 1, {0.8}, V1),
       "labK",
       "0.8 * kronecker(kronecker(zk_spd(2), solve(K)), ar1(3, -0.4))"},
      {"vrk x idv, no outer",
       {str("vrk", 4, {1.0, 2.0}, V2), str("idv", 2, {3.0}, V1)},
       str("", 0),
       "labG",
       "kronecker(G + 2 * diag(4), 3 * diag(2))"},
  };
  // The group's only term has size 1; the inverse rows run over svm_sz, the order of the direct
  // product, not over neq.
  for (const Case& c : cases) {
    Struc_grp g;
    // An empty label means the components need no known structure, so an empty record is passed.
    complete(g, {term({fac("A", "id", 1)}, "A")}, c.comps, c.outer,
             *c.label ? table.of(c.label) : known_struct<double>{});
    ASSERT_EQ(g.vms.size(), c.comps.size()) << c.what;
    EXPECT_EQ(g.outer_vm != nullptr, !c.outer.model.empty()) << c.what;
    // R's solve() of the variance gives the inverse that the group's rows are compared with.
    const Grid want = grid_of(r_eval(std::string("solve(") + c.r_variance + ")"));
    EXPECT_EQ(g.svm_sz(), static_cast<int>(want.size())) << c.what;
    expect_inverse_rows(g, want, c.what);
  }
}

TEST_F(FormulaTest, ComponentsAreMadeReadyByTheirKeyword) {
  Table table;
  table.init(r_eval("known_list"));
  Struc_grp g;
  complete(g, {term({fac("A", "id", 1)}, "A")},
           {str("own", 3, {1.0}, {"V"}, {"zk_spd", "x"}), str("vm", 5), str("ar1v", 2, {0.5, 1.0}, {"R", "V"})},
           str("idv", 1, {4.0}, {"V"}), table.of("labK"));
  // dynamic_cast confirms which class each keyword produced; a null result means the wrong kind
  // was made.
  auto* o = dynamic_cast<own<double>*>(g.get_vm(0));
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->fname, "zk_spd");
  auto* v = dynamic_cast<vm<double>*>(g.get_vm(1));
  ASSERT_NE(v, nullptr);
  // Equal pointers show the vm model uses the table's own matrix rather than a copy of it.
  EXPECT_EQ(v->mtx, table.structs["sK"].mtx) << "the vm model borrows the table's matrix";
  EXPECT_EQ(g.get_vm(2)->name, "ar1v");
  EXPECT_EQ(g.outer_vm->name, "idv");
  EXPECT_EQ(g.outer_vm->size, 1);
  EXPECT_EQ(g.outer_vm->param, std::vector<double>{4.0});
  // The order of the direct product is 3 * 5 * 2 = 30.
  EXPECT_EQ(g.svm_sz(), 30);
  // Both messages give the index plus one and then the component count: 3 gives "4 3" and -1 gives
  // "0 3".
  EXPECT_EQ(error_of([&] { g.get_vm(3); }), "svm index out of bounds 4 3\n");
  EXPECT_EQ(error_of([&] { g.get_vm(-1); }), "svm index out of bounds 0 3\n");
}

namespace {
// Groups: (Intercept) | A + B:D | A:B | u:C, where u is an at() level.
std::unique_ptr<Formula> four_groups() {
  // B's record is shared by two groups, carrying inAval 3 and 6 levels in the data, so those
  // values show up in t_inter below.
  auto f = std::make_unique<Formula>();
  f->intercept = 1;
  FAC_INFO b = fac("B", "id", 2, 6, 1);
  b.inAval = 3;
  f->struc_grps.push_back(plain_group({term({fac("(Intercept)", "(Intercept)", 1, 0, -1)}, "(Intercept)", 0)}));
  f->struc_grps.push_back(
      plain_group({term({fac("A", "id", 3, 3, 0)}, "A", 1), term({b, fac("D", "id", 4, 5, 2)}, "B:D", 2)}));
  f->struc_grps.push_back(plain_group({term({fac("A", "id", 3, 3, 0), b}, "A:B", 3)}));
  f->struc_grps.push_back(plain_group({term({fac("u", "at", 2, 4, 4), fac("C", "id", 5, 5, 3)}, "u:C", 4)}));
  return f;
}
}  // namespace

TEST_F(FormulaTest, QueriesAnswerFromTheGroupsTermsAndFactors) {
  std::unique_ptr<Formula> f = four_groups();
  // The group names are the joined term labels, in the order the groups were pushed.
  EXPECT_EQ(f->struc_names(), (std::vector<std::string>{"(Intercept)", "A+B:D", "A:B", "u:C"}));
  EXPECT_EQ(f->this_struc(1), "A+B:D");
  EXPECT_EQ(f->nterms(), (std::vector<int>{1, 2, 1, 1}));
  EXPECT_EQ(f->neqs(0), 1);
  EXPECT_EQ(f->neqs(1), 11);
  EXPECT_EQ(f->neqs(2), 6);
  // The at() factor u adds no columns, so u:C has only C's 5. The total is 1 + 11 + 6 + 5 = 23.
  EXPECT_EQ(f->neqs(3), 5);
  EXPECT_EQ(f->neq(), 23);
  EXPECT_EQ(f->t_tlev(1, 0), 3);
  // Term 1 of group 1 is B:D, with 2 * 4 = 8 levels.
  EXPECT_EQ(f->t_tlev(1, 1), 8);
  EXPECT_EQ(f->factor_names(), (std::vector<std::string>{"(Intercept)", "A", "B", "D", "A", "B", "u", "C"}));

  // Each group keeps its own column, so distinct values 7, 17, 27 and 37 show that no two groups
  // share a slot.
  for (int g = 0; g < 4; g++) f->set_colW(g, 10 * g + 7);
  for (int g = 0; g < 4; g++) EXPECT_EQ(f->colWs(g), 10 * g + 7);

  struct Find {
    const char* label;
    int g, t;
  };
  for (const Find& c : {Find{"(Intercept)", 0, 0}, Find{"A", 1, 0}, Find{"B:D", 1, 1}, Find{"A:B", 2, 0},
                        Find{"u:C", 3, 0}}) {
    // These -5 sentinels show below that a failed lookup leaves both outputs as they were.
    int g = -5, t = -5;
    f->find_term(c.label, g, t);
    EXPECT_EQ(g, c.g) << c.label;
    EXPECT_EQ(t, c.t) << c.label;
  }
  int g = -5, t = -5;
  // Labels must match a term exactly: the group name "A+B:D", the swapped "D:B" and a trailing
  // space all fail.
  for (const char* missing : {"B", "a", "A+B:D", "A:B ", "D:B"}) {
    EXPECT_EQ(error_of([&] { f->find_term(missing, g, t); }), std::string(missing) + " not found in terms.\n");
  }
  EXPECT_EQ(g, -5);
  EXPECT_EQ(t, -5);
  Formula empty;
  EXPECT_EQ(error_of([&] { empty.find_term("A", g, t); }), "A not found in terms.\n");
  EXPECT_EQ(empty.neq(), 0);
  EXPECT_TRUE(empty.struc_names().empty());
  EXPECT_TRUE(empty.factor_names().empty());
  EXPECT_TRUE(empty.nterms().empty());

  // The output starts with five junk records, and t_inter must replace them with exactly one
  // record per factor of the term.
  std::vector<FAC_INFO> out(5, fac("junk", "id", 9, 9, 9));
  f->t_inter(out, 1, 1);
  ASSERT_EQ(out.size(), 2u);
  const int lif[] = {2, 4}, lid[] = {6, 5}, col[] = {1, 2}, inaval[] = {3, 0};
  const char* base[] = {"B_col", "D_col"};
  for (int k = 0; k < 2; k++) {
    // The name, vars name, model and call come back empty. The base name, constructor, argv, level
    // counts, column and inAval come from the term's factors.
    EXPECT_EQ(out[k].name, "");
    EXPECT_EQ(out[k].vars_name, "");
    EXPECT_EQ(out[k].model, "");
    EXPECT_EQ(out[k].call, "");
    EXPECT_EQ(out[k].base_name, base[k]);
    EXPECT_EQ(out[k].constructor, "id");
    EXPECT_EQ(out[k].argv, (std::vector<std::string>{base[k][0] + std::string("_a1"), base[k][0] + std::string("_a2")}));
    EXPECT_EQ(out[k].levels_in_factor, lif[k]);
    EXPECT_EQ(out[k].levels_in_data, lid[k]);
    EXPECT_EQ(out[k].col_in_data, col[k]);
    EXPECT_EQ(out[k].inAval, inaval[k]);
  }
  // An at() factor stays in the output with its constructor and level count.
  f->t_inter(out, 3, 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].constructor, "at");
  EXPECT_EQ(out[0].levels_in_factor, 2);
}

// Indices reach these lookups from the user's model (an empty formula where
// one structure is expected), so they end the call instead of reading past
// the lists.
TEST_F(FormulaTest, IndicesOutsideTheFormulaEndTheCall) {
  std::unique_ptr<Formula> f = four_groups();
  Formula empty;
  std::vector<FAC_INFO> out;
  // Every index past the end, or below zero, ends the call with a message naming the count it was
  // checked against.
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] { f->this_struc(4); }, "Structure group 4 not in the formula's 4 groups\n"},
      {[&] { f->neqs(-1); }, "Structure group -1 not in the formula's 4 groups\n"},
      {[&] { f->colWs(7); }, "Structure group 7 not in the formula's 4 groups\n"},
      {[&] { f->set_colW(4, 0); }, "Structure group 4 not in the formula's 4 groups\n"},
      {[&] { f->getSparseInvRow(4, 0); }, "Structure group 4 not in the formula's 4 groups\n"},
      {[&] { f->t_tlev(1, 2); }, "Term 2 not in the 2 terms of structure group A+B:D\n"},
      {[&] { f->t_inter(out, 0, 1); }, "Term 1 not in the 1 terms of structure group (Intercept)\n"},
      {[&] { empty.t_inter(out, 0, 0); }, "Structure group 0 not in the formula's 0 groups\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.first), c.second);
}

TEST_F(FormulaTest, IsVmLooksAtTheFirstFactorOfTheFirstTermOfTheFirstGroup) {
  struct Case {
    std::vector<std::vector<std::vector<const char*>>> groups;  // constructors by group, term, factor
    int want;
  };
  // Only vm and vrk as the very first factor give 1. tvrk does not, and neither does vm in any
  // later factor, term or group, nor an empty formula or an empty first group.
  const Case cases[] = {
      {{{{"vm"}}}, 1},
      {{{{"vrk", "id"}}}, 1},
      {{{{"tvrk"}}}, 0},
      {{{{"id"}}}, 0},
      {{{{"grp"}}}, 0},
      {{{{"at", "vm"}}}, 0},
      {{{{"id"}, {"vm"}}}, 0},
      {{{{"id"}}, {{"vm"}}}, 0},
      {{{{"(Intercept)"}}, {{"vm"}}}, 0},
      {{}, 0},
      {{{}}, 0},
  };
  for (const Case& c : cases) {
    Formula f;
    // what spells out the constructors, with "| " between groups, for the failure message.
    std::string what;
    for (const auto& grp : c.groups) {
      std::vector<Term*> ts;
      for (const auto& tm : grp) {
        std::vector<FAC_INFO> fs;
        for (const char* ctor : tm) {
          fs.push_back(fac("F", ctor, 2));
          what += std::string(ctor) + " ";
        }
        ts.push_back(term(fs, "T"));
      }
      f.struc_grps.push_back(plain_group(ts));
      what += "| ";
    }
    EXPECT_EQ(f.is_vm(), c.want) << what;
  }
}

TEST_F(FormulaTest, PrintOutListsGroupsTermsFactorsAndModels) {
  Formula f;
  f.struc_grps.push_back(plain_group({term({fac("A", "id", 3, 3, 0)}, "A", 1)}));
  // The group goes into the formula before it is completed, and completing it takes its pointer
  // from there.
  auto* g = new Struc_grp;
  f.struc_grps.push_back(g);
  complete(*g, {term({fac("B", "ar1v", 4, 4, 1)}, "B", 2), term({fac("C", "idv", 2, 2, 2)}, "C", 3)},
           {str("ar1v", 4, {0.5, 2.0}, {"R", "V"}), str("idv", 2, {3.0}, {"V"})}, str("idv", 1, {4.0}, {"V"}));

  const std::string fmt = "%8.4f";
  // The models print themselves; made the same way, they print the same.
  std::unique_ptr<VMtx<double>> outer(VREG.create("idv", 1, {4.0}, {"V"}));
  std::unique_ptr<VMtx<double>> c0(VREG.create("ar1v", 4, {0.5, 2.0}, {"R", "V"}));
  std::unique_ptr<VMtx<double>> c1(VREG.create("idv", 2, {3.0}, {"V"}));
  for (auto* m : {outer.get(), c0.get(), c1.get()}) m->store();
  const auto factor_lines = [](const char* n, int levels, int col) {
    const std::string s(n);
    return "      Factor name: " + s + "\n      Vars name: " + s + "_v\n      Base name: " + s +
           "_col\n      Constructor: " + (s == "A" ? "id" : s == "B" ? "ar1v" : "idv") + "\n      Call: " +
           (s == "A" ? "id" : s == "B" ? "ar1v" : "idv") + "(" + s + ")\n      Argv:  " + s + "_a1 " + s +
           "_a2\n      Levels in factor " + std::to_string(levels) + "\n      Levels in data: " +
           std::to_string(levels) + "\n      Col in data: " + std::to_string(col) + "\n";
  };
  // A group prints its terms and their factors, then the outer model under its heading, then the
  // component count and each component. Group 0 has no outer model, so it prints no outer heading.
  const std::string want =
      "mixed Formula: number of structures is 2\n"
      "Struc group 0:\n"
      "  Structure name: A\n"
      "  Number of terms is 1\n"
      "    Term name: A\n    Term has 1 factors\n    Order: 0\n    Size: 3\n    Sequence No: 1\n" +
      factor_lines("A", 3, 0) +
      "Structure has 0 component variance matrices\n"
      "Struc group 1:\n"
      "  Structure name: B+C\n"
      "  Number of terms is 2\n"
      "    Term name: B\n    Term has 1 factors\n    Order: 0\n    Size: 4\n    Sequence No: 2\n" +
      factor_lines("B", 4, 1) +
      "    Term name: C\n    Term has 1 factors\n    Order: 0\n    Size: 2\n    Sequence No: 3\n" +
      factor_lines("C", 2, 2) + "## Outer structure group variance model ##\n" +
      printed([&] { outer->print(fmt); }) + "Structure has 2 component variance matrices\n" +
      printed([&] { c0->print(fmt); }) + printed([&] { c1->print(fmt); });
  EXPECT_EQ(printed([&] { f.print("mixed", fmt); }), want);
  // An empty formula prints only its header line with the caller's prefix.
  EXPECT_EQ(printed([] { Formula().print("swap", "%f"); }), "swap Formula: number of structures is 0\n");
}

// Each failure leaves the group holding what it took over and the models
// made so far; destroying it releases them (the leak checker watches).
TEST_F(FormulaTest, FailedCompletionEndsTheCallAndTheGroupStillReleasesEverything) {
  Table table;
  table.init(r_eval("known_list"));
  const std::vector<std::string> RV = {"R", "V"};
  struct Case {
    std::vector<STR_INFO> comps;
    STR_INFO outer;
    const char* want;
  };
  // Both terms are named A and B, so every message names the structure "A+B".
  const Case cases[] = {
      {{str("ar1v", 2, {0.5, 1.0}, RV), str("ar2", 3)}, str("idv", 1, {1.0}, {"V"}),
       "Structure A+B: Variance model ar2 is not known" ZK_KNOWN_MODELS},
      {{str("ar1v", 2, {0.5, 1.0}, RV)}, str("idz", 1, {1.0}, {"V"}),
       "Structure A+B: Variance model idz is not known" ZK_KNOWN_MODELS},
      {{str("ar1v", 2, {0.5, 1.0}, RV), str("own", 3, {1.0}, {"V"})}, str("", 0),
       "own structure in A+B has no R function name\n"},
      {{str("ar1v", 2, {0.5, 1.0}, RV), str("vrk", 5, {1.0, 1.0}, {"V", "V"})}, str("", 0),
       "Structure A+B: Known structure sK is sparse: a vrk model needs G, read with tolvane 1\n"},
      {{str("vm", 4)}, str("idv", 1, {2.0}, {"V"}), "Structure A+B: Known structure sK has order 5, the vm model has size 4\n"},
  };
  for (const Case& c : cases) {
    // The group sits in a unique_ptr, so the group's destruction runs after each failed
    // completion.
    std::unique_ptr<Struc_grp> g(new Struc_grp);
    EXPECT_EQ(error_of([&] {
                complete(*g, {term({fac("A", "id", 2)}, "A"), term({fac("B", "id", 3)}, "B")}, c.comps, c.outer,
                         table.of("labK"));
              }),
              c.want);
    // Both terms stay in the group after the failure.
    EXPECT_EQ(g->terms.size(), 2u);
  }
}

TEST_F(FormulaTest, RowsOutsideTheGroupsVarianceMatrixEndTheCall) {
  Struc_grp one;
  // The component has size 3 while the term has 5 levels, and rows are checked against the 3.
  complete(one, {term({fac("A", "id", 5)}, "A")}, {str("ar1v", 3, {0.5, 1.0}, {"R", "V"})}, str("", 0));
  Struc_grp none;
  // An outer model alone is not enough: with no components the group reports that it has no
  // variance model.
  complete(none, {term({fac("A", "id", 5)}, "A")}, {}, str("idv", 1, {2.0}, {"V"}));
  Struc_grp two;
  // Two components of size 2 make a direct product of 4 rows, so row 4 is refused by the Kronecker
  // check.
  complete(two, {term({fac("A", "id", 5)}, "A")}, {str("idv", 2, {1.0}, {"V"}), str("idv", 2, {1.0}, {"V"})},
           str("", 0));
  Vsp<double> out;
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] { one.getSparseInvRow(3); }, "Structure group A: row 3 outside the 3 rows of its variance matrix\n"},
      {[&] { one.getSparseInvRow(-1, out); }, "Structure group A: row -1 outside the 3 rows of its variance matrix\n"},
      {[&] { none.getSparseInvRow(0); }, "Structure group A has no variance model\n"},
      {[&] { none.getSparseInvRow(0, out); }, "Structure group A has no variance model\n"},
      {[&] { two.getSparseInvRow(4); }, "Kronecker: row 4 outside the 4 rows of the direct product\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.first), c.second);
}

// A group that stands twice in the list is still deleted once.
TEST_F(FormulaTest, FormulaDeletesEachGroupOnce) {
  auto f = std::make_unique<Formula>();
  Struc_grp* g = new Struc_grp;
  complete(*g, {term({fac("A", "id", 2)}, "A")}, {str("ar1v", 2, {0.5, 1.0}, {"R", "V"})},
           str("idv", 1, {1.0}, {"V"}));
  // The same group stands first and last in the list.
  f->struc_grps = {g, plain_group({term({fac("B", "id", 2)}, "B")}), g};
  // The test makes no expectations: it passes when this destruction finishes and the leak checker
  // finds nothing.
  f.reset();
}
