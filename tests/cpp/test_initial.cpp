/*
 * Tests how the initial-value reader and the variance-model describers of r_initial turn an R
 * G.Param list into STR_INFO descriptions: one for the outer variance and one per factor, with
 * known structures looked up in the process-wide fixed_struct table. Helpers build factor records
 * and terms, and fill the outputs with stale values so that any member left unwritten shows. They
 * also capture console notices and ZkError messages. Plain terms go through new_single_vmod and
 * str() groups through new_str_vmod, and the get_init cases come first. A fixture registers known
 * structures before each test and removes them, with any label a failed lookup added, afterwards.
 */
#include "test_support.h"
#include "r_initial.h"

#include "console.h"
#include "dsym.h"
#include "embedded_r.h"
#include "known.h"
#include "zkerror.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// A factor record as the formula reader fills one.
FAC_INFO fac(const std::string& name, const std::string& ctor, int levels, std::vector<std::string> argv = {}) {
  FAC_INFO i;
  i.name = name;
  i.vars_name = name + "_v";
  i.base_name = name;
  i.constructor = ctor;
  // grp, lin and xpr factors are described by the identity model; any other constructor names its
  // own model, which the at(), vm and vrk cases rely on.
  i.model = ctor == "grp" || ctor == "lin" || ctor == "xpr" ? "id" : ctor;
  i.call = ctor + "(" + name + ")";
  i.argv = std::move(argv);
  i.levels_in_factor = levels;
  // levels_in_data is kept 10 above levels_in_factor, so a size taken from the wrong one fails the
  // size checks.
  i.levels_in_data = levels + 10;
  return i;
}

std::unique_ptr<Term> make_term(const std::vector<FAC_INFO>& infos, const std::string& label) {
  std::vector<Factor*> fs;
  // fresh() fills a new Factor from the record and returns it; the term's label is the name the
  // messages use for the variance structure, such as "A:B:lvl2".
  for (const FAC_INFO& i : infos) fs.push_back((new Factor)->fresh(i));
  auto t = std::make_unique<Term>();
  t->add_term(fs, label, 1);
  return t;
}

// A description holding leftovers, so that a reader that forgets to reset a
// member shows.
STR_INFO stale() {
  STR_INFO s;
  s.model = "stale";
  s.size = 99;
  s.scale = -7.0;
  s.param = {9, 9};
  s.param_type = {"X", "X"};
  s.args = {"old"};
  return s;
}

struct Described {
  // The outputs start stale, and infos starts with three entries, so the describers must resize or
  // rewrite them; the non-random case expects infos emptied.
  STR_INFO outer = stale();
  std::vector<STR_INFO> infos = {stale(), stale(), stale()};
  known_struct<double> known;
  std::string console;
};

Described single(const char* gp_code, const Term& t, int random = 1) {
  Described d;
  SEXP vars = r_eval("list()");
  SEXP gp = r_eval(gp_code);
  // The vector holds a pointer to the caller's term; the const_cast only fits the Term* vector the
  // describer takes.
  std::vector<Term*> terms = {const_cast<Term*>(&t)};
  // printed() runs the call and yields what it wrote to the console, which is what the "not found"
  // notices are compared against.
  d.console = printed([&] { new_single_vmod(vars, gp, terms, d.infos, d.known, random, d.outer); });
  return d;
}

Described from_str(const char* call_code, const char* gp_code) {
  Described d;
  SEXP call = r_eval(call_code);
  SEXP gp = r_eval(gp_code);
  d.console = printed([&] { new_str_vmod(call, gp, d.infos, d.known, d.outer); });
  return d;
}

void expect_values(const STR_INFO& s, const std::vector<double>& param, const std::vector<std::string>& types,
                   const std::string& what) {
  ASSERT_EQ(s.param.size(), param.size()) << what;
  // R's NA and other NaNs are told apart
  for (size_t i = 0; i < param.size(); i++) {
    // R's NA is one particular NaN, and EXPECT_EQ fails on any NaN. So an expected NA is checked
    // with R_IsNA, and an expected plain NaN must be a NaN that is not R's NA.
    if (R_IsNA(param[i]))
      EXPECT_TRUE(R_IsNA(s.param[i])) << what << " value " << i;
    else if (std::isnan(param[i]))
      EXPECT_TRUE(std::isnan(s.param[i]) && !R_IsNA(s.param[i])) << what << " value " << i;
    else
      EXPECT_EQ(s.param[i], param[i]) << what << " value " << i;
  }
  EXPECT_EQ(s.param_type, types) << what;
}

// tg() attaches a Tgamma attribute of codes to the values; outer_v is a valid variance component,
// reused wherever the outer structure is not under test.
const char* kFixtures = R"(
  tg <- function(x, codes) structure(x, Tgamma = codes)
  outer_v <- list(model = "idv", size = 1L, initial = tg(2.5, "V"))
)";

// Known structures in the process-wide table under the labels KA and KC
// (both of source srcA, order 3, kept as G^-1 for vm) and KB (source srcB,
// order 2, kept as G for vrk); removed
// again after every test, with any label a failed lookup entered.
class InitialTest : public ::testing::Test {
protected:
  // The fixture R code is evaluated once for the whole suite, so tg and outer_v exist before any
  // test body runs.
  static void SetUpTestSuite() { r_eval(kFixtures); }
  void SetUp() override {
    A = new Dsym<double>(3);
    B = new Dsym<double>(2);
    // KA and KC both map to srcA, so a term can hold two labels of one source; the last argument
    // is the tolvane recorded for the source.
    add("srcA", A, {"KA", "KC"}, 0);
    add("srcB", B, {"KB"}, 1);
  }
  void TearDown() override {
    for (const char* s : {"srcA", "srcB"}) {
      // The Dsym matrices allocated in SetUp are freed through their table entries before those
      // entries are erased.
      delete fixed_struct.structs[s].mtx;
      fixed_struct.structs.erase(s);
    }
    // A, B and nowhere are erased as well, since a failed lookup may have entered them into
    // sources; erasing a label that is absent does nothing.
    for (const char* l : {"KA", "KB", "KC", "A", "B", "nowhere"}) fixed_struct.sources.erase(l);
    r_release_all();
  }
  void add(const std::string& src, Dsym<double>* m, const std::vector<std::string>& labels, int tolvane) {
    known_struct<double> ks;
    ks.mtx = m;
    ks.source = src;
    ks.tolvane = tolvane;
    ks.singG = "no";
    // Each entry records an inverse with log-determinant 1.5; the lookups copy these into the
    // known record, as the known-structure test checks.
    ks.inverse = 1;
    ks.logdet = 1.5;
    fixed_struct.structs[src] = ks;
    for (const std::string& l : labels) fixed_struct.sources[l] = src;
  }
  Dsym<double>* A = nullptr;
  Dsym<double>* B = nullptr;
};

// ---- get_init --------------------------------------------------------------

TEST_F(InitialTest, GetInitReadsValuesWithTheirCodes) {
  // A NaN expected to differ from R's NA, unlike the NA_REAL in the case list.
  const double nan = std::nan("");
  struct Case {
    const char* code;
    std::vector<double> param;
    std::vector<std::string> types;
  } cases[] = {
      {"NULL", {}, {}},
      {"tg(numeric(0), c('V', 'R'))", {}, {}},
      {"tg(c(NA, 2), c('V', 'R'))", {}, {}},
      {"c(NA_real_, 2)", {}, {}},  // missing: the codes are never looked at
      {"NA", {}, {}},
      {"NA_integer_", {}, {}},
      {"tg(c(NaN, 1), c('R', 'V'))", {nan, 1}, {"R", "V"}},
      {"tg(c(0.5, 2, 3), c('R', 'V', 'V'))", {0.5, 2, 3}, {"R", "V", "V"}},
      {"tg(c(0.25, NA), c('R', 'V'))", {0.25, NA_REAL}, {"R", "V"}},  // a later NA is a value
      // codes made on access (a deferred conversion)
      {"tg(c(7, 8), as.character(c('V', 'R')))", {7, 8}, {"V", "R"}},
  };
  // Each case starts from stale(). When the first value is missing, or there are no values, param
  // and param_type come out empty and the codes are not checked. A NA after the first value is
  // kept as a value.
  for (const Case& c : cases) {
    STR_INFO s = stale();
    get_init(r_eval(c.code), s);
    expect_values(s, c.param, c.types, c.code);
    // nothing else of the description changes
    EXPECT_EQ(s.model, "stale") << c.code;
    EXPECT_EQ(s.size, 99) << c.code;
    EXPECT_EQ(s.scale, -7.0) << c.code;
    EXPECT_EQ(s.args, std::vector<std::string>{"old"}) << c.code;
  }
}

// The codes must be a character vector with exactly one R or V per value, and the values must be
// real. A count of 2^31 codes is reported in full rather than wrapped.
TEST_F(InitialTest, GetInitRefusesMalformedValues) {
  struct Case {
    const char* code;
    const char* message;
  } cases[] = {
      {"c(1, 2)", "No Tgamma attribute\n"},
      {"tg(c(1, 2), 1:2)", "The Tgamma attribute is not a character vector\n"},
      {"tg(c(1, 2, 3), c('V', 'R'))", "The Tgamma attribute has 2 codes for 3 initial values\n"},
      {"tg(c(1, 2), character(0))", "The Tgamma attribute has 0 codes for 2 initial values\n"},
      // One code per value, each R or V: a value of another code would be
      // dropped and the model told that it was never given.
      {"tg(c(1.5, 4), c('V', 'R', 'R'))", "The Tgamma attribute has 3 codes for 2 initial values\n"},
      {"tg(1, as.character(seq_len(2^31)))", "The Tgamma attribute has 2147483648 codes for 1 initial values\n"},
      {"tg(c(7, 8), as.character(1:2))",
       "Initial value 1 has the Tgamma code \"1\"; the codes are R (a correlation) and V (a variance)\n"},
      {"tg(c(7, 8), c('V', 'v'))",
       "Initial value 2 has the Tgamma code \"v\"; the codes are R (a correlation) and V (a variance)\n"},
      {"tg(1:2, c('V', 'R'))", "Initial values must be real numbers, not of type integer\n"},
      {"tg(c('1', '2'), c('V', 'R'))", "Initial values must be real numbers, not of type character\n"},
      {"tg(list(1, 2), c('V', 'R'))", "Initial values must be real numbers, not of type list\n"},
  };
  for (const Case& c : cases) {
    STR_INFO s;
    // Each malformed value must raise an error whose text is exactly the case's message.
    EXPECT_EQ(error_of([&] { get_init(r_eval(c.code), s); }), c.message) << c.code;
  }
}

// ---- plain terms -------------------------------------------------------------

TEST_F(InitialTest, PlainTermOfAFormulaThatIsNotRandomHasNoModels) {
  auto t = make_term({fac("A", "id", 4)}, "A");
  // the G parameters are not read at all
  Described d = single("42", *t, 0);
  EXPECT_EQ(d.outer.model, "");
  EXPECT_TRUE(d.infos.empty());
  EXPECT_EQ(d.console, "");
}

TEST_F(InitialTest, PlainRandomTermDescribesOuterAndEachFactor) {
  auto t = make_term({fac("A", "ar1v", 4, {"a1", "a2"}), fac("B", "grp", 3), fac("lvl2", "at", 2, {"x"})},
                     "A:B:lvl2");
  // variance describes the outer structure, and each other component is named after a factor and
  // gives that factor's initial values. B has no component, which prints a notice but raises no
  // error.
  Described d = single(R"(list(variance = list(model = "idv", size = 1.9, initial = tg(c(4, 0.5), c("V", "R"))),
                               A = list(initial = tg(c(0.3, 2), c("R", "V"))),
                               lvl2 = list(initial = tg(1.25, "V"))))",
                       *t);
  EXPECT_EQ(d.outer.model, "idv");
  EXPECT_EQ(d.outer.size, 1);  // coerced as R does
  // The outer scale is the first initial value, 4, and the whole vector with its codes is kept as
  // param.
  EXPECT_EQ(d.outer.scale, 4.0);
  expect_values(d.outer, {4, 0.5}, {"V", "R"}, "outer");
  EXPECT_EQ(d.outer.args, std::vector<std::string>{"old"}) << "outer args are not written";

  ASSERT_EQ(d.infos.size(), 3u);
  EXPECT_EQ(d.infos[0].model, "ar1v");
  EXPECT_EQ(d.infos[0].size, 4);
  expect_values(d.infos[0], {0.3, 2}, {"R", "V"}, "A");
  // Of A's two arguments, a1 and a2, only the first is kept in args.
  EXPECT_EQ(d.infos[0].args, std::vector<std::string>{"a1"});

  EXPECT_EQ(d.infos[1].model, "id");
  // The size comes from levels_in_factor, 3, not from levels_in_data, 13.
  EXPECT_EQ(d.infos[1].size, 3);
  expect_values(d.infos[1], {}, {}, "B");
  EXPECT_TRUE(d.infos[1].args.empty());

  // An at() factor selects records: an identity of order 1, whatever values
  // the list holds for it.
  EXPECT_EQ(d.infos[2].model, "id");
  EXPECT_EQ(d.infos[2].size, 1) << "an at() factor has order 1";
  expect_values(d.infos[2], {}, {}, "lvl2");
  EXPECT_TRUE(d.infos[2].args.empty());
  // fresh records: no leftovers of the earlier list
  for (const STR_INFO& s : d.infos) EXPECT_EQ(s.scale, 1.0);

  // The notice names only B; lvl2 has a component, although its values are not used.
  EXPECT_EQ(d.console, "Initial values list component not found for B\n");
}

TEST_F(InitialTest, PlainTermNoticesEveryFactorWithoutInitialValues) {
  auto t = make_term({fac("A", "id", 2), fac("B", "idv", 3), fac("C", "id", 2)}, "A:B:C");
  // B has an element without "initial"; C has none at all
  Described d = single(R"(list(variance = outer_v, A = list(initial = tg(1, "V")), B = list(other = 1)))", *t);
  // Notices come in factor order, one per factor, whether the component lacks "initial" or is
  // absent altogether.
  EXPECT_EQ(d.console,
            "Initial values list component not found for B\n"
            "Initial values list component not found for C\n");
  ASSERT_EQ(d.infos.size(), 3u);
  expect_values(d.infos[0], {1}, {"V"}, "A");
  expect_values(d.infos[1], {}, {}, "B");
  expect_values(d.infos[2], {}, {}, "C");
}

TEST_F(InitialTest, OuterInitialOfRsNaGivesScaleOne) {
  auto t = make_term({fac("A", "id", 2)}, "A");
  // Each spelling of a missing outer value, bare or carrying codes, leaves param empty and the
  // scale at 1.
  for (const char* na : {"NA", "NA_real_", "tg(NA_real_, 'V')"}) {
    const std::string gp = std::string("list(variance = list(model = '', size = 0L, initial = ") + na +
                           "), A = list(initial = NULL))";
    Described d = single(gp.c_str(), *t);
    EXPECT_EQ(d.outer.model, "") << na;
    EXPECT_EQ(d.outer.size, 0) << na;
    EXPECT_EQ(d.outer.scale, 1.0) << na;
    expect_values(d.outer, {}, {}, na);
  }
  // a NaN that is not R's NA is a value
  Described d = single("list(variance = list(model = 'idv', size = 1L, initial = tg(NaN, 'V')))", *t);
  // A NaN other than R's NA is taken as a value, so it becomes the scale itself.
  EXPECT_TRUE(std::isnan(d.outer.scale) && !R_IsNA(d.outer.scale));
  ASSERT_EQ(d.outer.param.size(), 1u);
}

TEST_F(InitialTest, PlainTermLooksUpKnownStructures) {
  struct Case {
    const char* model;
    const char* label;
    int levels;
    const Dsym<double>* mtx;
    const char* source;
  };
  // vm, vrk and tvrk factors look up the known structure under their label: KA and KC find srcA,
  // and KB finds srcB. The record copies the matrix pointer, source, inverse flag and
  // log-determinant.
  for (const Case& c : {Case{"vm", "KA", 3, A, "srcA"}, Case{"vrk", "KB", 2, B, "srcB"},
                        Case{"tvrk", "KC", 3, A, "srcA"}}) {
    auto t = make_term({fac("C", "id", 2), fac(c.label, c.model, c.levels, {"arg"})}, std::string("C:") + c.label);
    Described d = single("list(variance = outer_v)", *t);
    EXPECT_EQ(d.known.mtx, c.mtx) << c.model;
    EXPECT_EQ(d.known.source, c.source) << c.model;
    EXPECT_EQ(d.known.inverse, 1) << c.model;
    EXPECT_EQ(d.known.logdet, 1.5) << c.model;
    ASSERT_EQ(d.infos.size(), 2u);
    EXPECT_EQ(d.infos[1].model, c.model);
  }
  // other keywords leave the record alone
  auto t = make_term({fac("KA", "id", 3)}, "KA");
  // A factor named KA with the id model makes no lookup, so known.mtx stays null.
  Described d = single("list(variance = outer_v)", *t);
  EXPECT_EQ(d.known.mtx, nullptr);
  // two labels of one source may share the group's one record
  auto same = make_term({fac("KA", "vm", 3), fac("KC", "vm", 3)}, "KA:KC");
  EXPECT_EQ(single("list(variance = outer_v)", *same).known.mtx, A);
  // but not a vm and a vrk: the table keeps G^-1 or G, not both
  auto both = make_term({fac("KA", "vm", 3), fac("KC", "vrk", 3)}, "KA:KC");
  // The refusal comes from KC's vrk, since srcA was registered with tolvane 0; the same labels as
  // two vm factors passed just above.
  EXPECT_EQ(error_of([&] { single("list(variance = outer_v)", *both); }),
            "Known structure srcA is read with \"tolvane\" 0, which keeps G^-1: a vrk model takes G (\"tolvane\" 1); "
            "give \"tolvane\" 1, or use vm\n");
}

TEST_F(InitialTest, PlainTermMessages) {
  auto t = make_term({fac("A", "id", 2)}, "A");
  // nowhere has no entry in sources, so its vm lookup fails.
  auto vmA = make_term({fac("nowhere", "vm", 2)}, "nowhere");
  // KA and KB belong to srcA and srcB, two sources that one variance structure cannot combine.
  auto two = make_term({fac("KA", "vm", 3), fac("KB", "vrk", 2)}, "KA:KB");
  auto vrkB = make_term({fac("KB", "vrk", 4)}, "KB");
  struct Case {
    const Term* term;
    const char* gp;
    const char* message;
  } cases[] = {
      {t.get(), "NULL", "No initial values (G.Param) for random term A\n"},
      {t.get(), "list(A = list())", "G.Param of A has no component \"variance\"\n"},
      {t.get(), "c(variance = 1)", "G.Param of A is not a list\n"},
      {t.get(), "list(variance = 1)", "G.Param$variance of A is not a list\n"},
      {t.get(), "list(variance = list(model = 'id', size = 1L))", "G.Param$variance of A has no component \"initial\"\n"},
      {t.get(), "list(variance = list(size = 1L, initial = NA))", "G.Param$variance of A has no component \"model\"\n"},
      {t.get(), "list(variance = list(model = 1, size = 1L, initial = NA))",
       "Component \"model\" of G.Param$variance of A is not a character value\n"},
      {t.get(), "list(variance = list(model = NA_character_, size = 1L, initial = NA))",
       "Component \"model\" of G.Param$variance of A is NA\n"},
      {t.get(), "list(variance = list(model = 'id', initial = NA))", "G.Param$variance of A has no component \"size\"\n"},
      {t.get(), "list(variance = list(model = 'id', size = NA, initial = NA))",
       "Component \"size\" of G.Param$variance of A is NA\n"},
      {t.get(), "list(variance = list(model = 'id', size = list(1), initial = NA))",
       "Component \"size\" of G.Param$variance of A is not a number\n"},
      {t.get(), "list(variance = list(model = 'id', size = 1L, initial = numeric(0)))",
       "Component \"initial\" of G.Param$variance of A is empty\n"},
      {t.get(), "list(variance = list(model = 'id', size = 1L, initial = 2))", "No Tgamma attribute\n"},
      {t.get(), "list(variance = outer_v, A = 3)", "G.Param$A is not a list\n"},
      {t.get(), "list(variance = outer_v, A = list(initial = 3))", "No Tgamma attribute\n"},
      {vmA.get(), "list(variance = outer_v)",
       "Source  not found in ainv_obj: \"info\" has no element named nowhere, the factor whose known structure is "
       "looked up; it has none\n"},
      // The factor's levels are the model's size: the structure's order is
      // compared as it is looked up.
      {vrkB.get(), "list(variance = outer_v)", "Known structure srcB has order 2, the vrk model has size 4\n"},
      {two.get(), "list(variance = outer_v)",
       "Variance structure KA:KB needs the known structures srcA and srcB; one structure can use only one\n"},
  };
  // Each case reaches a different check, from the G.Param list itself through its variance
  // components to the known-structure lookup, and must fail with exactly its message.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { single(c.gp, *c.term); }), c.message) << c.gp;
  }
  std::vector<Term*> none;
  SEXP nil = R_NilValue;
  STR_INFO outer;
  std::vector<STR_INFO> infos;
  known_struct<double> known;
  // An empty term vector is refused first, before the null G.Param is looked at.
  EXPECT_EQ(error_of([&] { new_single_vmod(nil, nil, none, infos, known, 1, outer); }),
            "Internal error: no term to describe\n");
}

// ---- str() groups ------------------------------------------------------------

TEST_F(InitialTest, StrGroupDescribesEachCallElementInOrder) {
  // Each Call element carries FacNam, Fun, Lvls and optionally Argv. The model comes from Fun, the
  // size from the length of Lvls, and args from the whole of Argv. The initial values come from
  // the G.Param component named by the first FacNam.
  Described d = from_str(
      R"(list(list(FacNam = c("KA", "x"), Fun = "vm", Lvls = 1:3, Argv = c("KA", "Ainv", "more")),
              list(FacNam = "D", Fun = "ar1v", Lvls = c("a", "b"), Argv = character(0)),
              list(FacNam = "E", Fun = "own", Lvls = 1:5, Argv = c("zk_fun", "E"))))",
      R"(list(variance = list(model = "", size = 0L, initial = NA),
              KA = list(initial = NULL), D = list(initial = tg(c(0.4, 3), c("R", "V")))))");
  EXPECT_EQ(d.outer.model, "");
  EXPECT_EQ(d.outer.scale, 1.0);
  expect_values(d.outer, {}, {}, "outer");

  ASSERT_EQ(d.infos.size(), 3u);
  EXPECT_EQ(d.infos[0].model, "vm");
  // Lvls 1:3 has length 3, which matches srcA's order 3, so the vm lookup passes.
  EXPECT_EQ(d.infos[0].size, 3);
  expect_values(d.infos[0], {}, {}, "KA");
  EXPECT_EQ(d.infos[0].args, (std::vector<std::string>{"KA", "Ainv", "more"}));
  EXPECT_EQ(d.known.mtx, A) << "looked up under the first FacNam";
  EXPECT_EQ(d.known.source, "srcA");

  EXPECT_EQ(d.infos[1].model, "ar1v");
  // Lvls c("a", "b") gives size 2; only its length counts, not its type.
  EXPECT_EQ(d.infos[1].size, 2);
  expect_values(d.infos[1], {0.4, 3}, {"R", "V"}, "D");
  EXPECT_TRUE(d.infos[1].args.empty());

  EXPECT_EQ(d.infos[2].model, "own");
  EXPECT_EQ(d.infos[2].size, 5);
  expect_values(d.infos[2], {}, {}, "E");
  EXPECT_EQ(d.infos[2].args, (std::vector<std::string>{"zk_fun", "E"}));
  for (const STR_INFO& s : d.infos) EXPECT_EQ(s.scale, 1.0);

  EXPECT_EQ(d.console, "") << "a component without initial values gives no notice";
}

TEST_F(InitialTest, StrGroupReadsTheOuterStructure) {
  // size is given as the string '3' and is read as the number 3.
  Described d = from_str("list(list(FacNam = 'D', Fun = 'id', Lvls = 1:2))",
                         "list(variance = list(model = 'corv', size = '3', initial = tg(c(2, 0.1), c('V', 'R'))))");
  EXPECT_EQ(d.outer.model, "corv");
  EXPECT_EQ(d.outer.size, 3);
  EXPECT_EQ(d.outer.scale, 2.0);
  expect_values(d.outer, {2, 0.1}, {"V", "R"}, "outer");
  ASSERT_EQ(d.infos.size(), 1u);
  EXPECT_TRUE(d.infos[0].args.empty());
  // an empty Call list gives no components
  EXPECT_TRUE(from_str("list()", "list(variance = outer_v)").infos.empty());
}

TEST_F(InitialTest, StrGroupLooksUpTvrkToo) {
  // otherwise the component would take whatever record an earlier group left
  Described d = from_str("list(list(FacNam = 'KB', Fun = 'tvrk', Lvls = 1:2, Argv = 'KB'))",
                         "list(variance = outer_v)");
  // The record is srcB's, so its matrix is the B registered in SetUp.
  EXPECT_EQ(d.known.mtx, B);
  EXPECT_EQ(d.known.source, "srcB");
}

TEST_F(InitialTest, StrGroupMessages) {
  struct Case {
    const char* call;
    const char* gp;
    const char* message;
  } cases[] = {
      // before anything is read, also from a Call list that is not one
      {"NULL", "NULL", "G.Param is NULL for str()\n"},
      {"list()", "list(D = list())", "G.Param of str() has no component \"variance\"\n"},
      {"'D'", "list(variance = outer_v)", "The Call list of str() is not a list\n"},
      {"list(list(Fun = 'id', Lvls = 1))", "list(variance = outer_v)",
       "element 1 of the Call list of str() has no component \"FacNam\"\n"},
      {"list(list(FacNam = 'D', Fun = 'id', Lvls = 1), 7)", "list(variance = outer_v)",
       "element 2 of the Call list of str() is not a list\n"},
      {"list(list(FacNam = 'D', Fun = character(0), Lvls = 1))", "list(variance = outer_v)",
       "Component \"Fun\" of element 1 of the Call list of str() is not a character value\n"},
      {"list(list(FacNam = 'D', Fun = 'id'))", "list(variance = outer_v)",
       "element 1 of the Call list of str() has no component \"Lvls\"\n"},
      {"list(list(FacNam = 'D', Fun = 'id', Lvls = 1, Argv = 2))", "list(variance = outer_v)",
       "Component \"Argv\" of element 1 of the Call list of str() is not a character vector\n"},
      // A compact vector of 2^31 arguments is refused by its length, never made whole.
      {"list(list(FacNam = 'D', Fun = 'id', Lvls = 1, Argv = as.character(seq_len(2^31))))",
       "list(variance = outer_v)",
       "Component \"Argv\" of element 1 of the Call list of str() has 2147483648 elements, too many\n"},
      {"list(list(FacNam = 'D', Fun = 'id', Lvls = 1))", "list(variance = outer_v, D = 'x')",
       "G.Param$D is not a list\n"},
      {"list(list(FacNam = 'D', Fun = 'id', Lvls = 1))", "list(variance = outer_v, D = list(initial = c(1, 2)))",
       "No Tgamma attribute\n"},
      {"list(list(FacNam = 'nowhere', Fun = 'vrk', Lvls = 1))", "list(variance = outer_v)",
       "Source  not found in ainv_obj: \"info\" has no element named nowhere, the factor whose known structure is "
       "looked up; it has none\n"},
      // The length of "Lvls" is the model's size.
      {"list(list(FacNam = 'KA', Fun = 'tvrk', Lvls = 1:2))", "list(variance = outer_v)",
       "Known structure srcA has order 3, the tvrk model has size 2\n"},
      {"list(list(FacNam = 'KA', Fun = 'vm', Lvls = 1:3), list(FacNam = 'KB', Fun = 'vrk', Lvls = 1:2))",
       "list(variance = outer_v)",
       "Variance structure str() needs the known structures srcA and srcB; one structure can use only one\n"},
  };
  // Element numbers in the messages count from 1, and the last case names the group "str()" where
  // a plain term would give its label.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { from_str(c.call, c.gp); }), c.message) << c.call << " / " << c.gp;
  }
}

}  // namespace
