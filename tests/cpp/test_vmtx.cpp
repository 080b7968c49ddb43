/*
 * Tests the variance-model interface VMtx, the keyword table and registrar that make models by
 * keyword, and Kronecker's sparse rows of a direct product of inverses. Given takes its inverse
 * straight from its parameters, Bare overrides nothing so the base behaviour shows, and Tagged,
 * made by tagged_factory, records which factory made it. RegistryTest saves and restores the
 * process-wide keyword table and VREG around each test, since the tests refill both. Kronecker
 * rows are checked against a dense product of the same matrices, built by kron().
 */
#include "test_support.h"
#include "kronecker.h"
#include "registrar.h"
#include "vmtx.h"

#include "console.h"
#include "zkerror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {
using Full = std::vector<std::vector<double>>;

// A model whose V^-1 is given outright: store() reads param, row by row, as
// the n x n inverse. Rows hold the non-zero elements in ascending order; the
// in-place row leaves the caller's length alone, as the model rows do.
class Given : public VMtx<double> {
public:
  // Dense copy of the inverse, filled only by store(); stores counts store() calls, so a test can
  // see whether creation called it.
  Full inv;
  int stores = 0;
  std::string own_name;

  void store() override {
    stores++;
    // Reads param row-major as param[i * size + j], so param must hold at least size * size
    // values.
    inv.assign(size, std::vector<double>(size));
    for (int i = 0; i < size; i++)
      for (int j = 0; j < size; j++) inv[i][j] = param[i * size + j];
  }
  // Only records the function name, for the test to read back.
  void own_inv(std::string& fun) override { own_name = fun; }
  Vsp<double> get_s_inv_row(int i) override {
    // The new row gets the model's order as its length, and fill appends the entries.
    Vsp<double> row(size);
    fill(i, row);
    return row;
  }
  void get_s_inv_row(int i, Vsp<double>& out) override {
    // Only idx and val are cleared; pos is left as the caller had it.
    out.idx.clear();
    out.val.clear();
    fill(i, out);
  }

private:
  // Appends only the non-zero elements in ascending column order, e.g. row 1 of {{4, -1}, {-1, 2}}
  // gives idx {0, 1} and val {-1, 2}.
  void fill(int i, Vsp<double>& out) const {
    for (int j = 0; j < size; j++)
      if (inv[i][j] != 0) {
        out.idx.push_back(j);
        out.val.push_back(inv[i][j]);
      }
  }
};

// Made ready, owned by the caller.
std::unique_ptr<Given> given(const Full& inv) {
  // The order is the row count, param is the matrix flattened row by row, every type code is "V",
  // and store() runs at once, so the rows are ready.
  auto m = std::make_unique<Given>();
  m->size = static_cast<int>(inv.size());
  for (const auto& r : inv) m->param.insert(m->param.end(), r.begin(), r.end());
  m->param_type.assign(m->param.size(), "V");
  m->store();
  return m;
}

// Overrides nothing: every operation is the base's.
class Bare : public VMtx<double> {};

// Remembers which factory made it; the vector member makes a deletion that
// skipped the derived destructor visible to the leak checker.
class Tagged : public VMtx<double> {
public:
  // Stays 0 when the object is made by anything other than tagged_factory, e.g. a VmClassEntry.
  int generation = 0;
  std::vector<double> payload = std::vector<double>(64, 1.0);
};

template <int G>
VMtx<double>* tagged_factory() {
  auto* m = new Tagged();
  m->generation = G;
  return m;
}

int generation_of(VMtx<double>* m) {
  // -1 marks an object that is not a Tagged at all.
  auto* t = dynamic_cast<Tagged*>(m);
  return t ? t->generation : -1;
}

// The expected contents of vm_keyword_table, in table order.
const std::vector<std::string> KEYWORDS = {"id",  "idv",  "idh",  "ide",  "cor", "corv", "corh", "corgh",
                                           "ar1", "ar1v", "ar1h", "us",   "vm",  "vrk",  "tvrk", "own"};

// The keyword table and VREG are process-wide: each test gets them back as
// it found them.
class RegistryTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A full copy of the table rows and of the registry map, taken before the test changes either.
    std::copy(std::begin(vm_keyword_table), std::end(vm_keyword_table), saved_table.begin());
    saved_registry = VREG.registry;
  }
  void TearDown() override {
    std::copy(saved_table.begin(), saved_table.end(), std::begin(vm_keyword_table));
    VREG.registry = saved_registry;
  }
  // Sets the same factory on every row, nullptr included.
  static void fill_table(VmFactory f) {
    for (VmKeyword& row : vm_keyword_table) row.factory = f;
  }
  // The registry is a std::map, so its keys come back sorted, not in table order.
  static std::vector<std::string> keys(const Registrar<double>& r) {
    std::vector<std::string> k;
    for (const auto& e : r.registry) k.push_back(e.first);
    return k;
  }

private:
  std::array<VmKeyword, VM_KEYWORDS> saved_table{};
  std::map<std::string, std::function<VMtx<double>*()>> saved_registry;
};

// Also checks the table has exactly sixteen rows.
TEST_F(RegistryTest, TableHoldsTheSixteenKeywordsInRegistrationOrder) {
  std::vector<std::string> got;
  for (const VmKeyword& row : vm_keyword_table) got.push_back(row.keyword);
  EXPECT_EQ(got, KEYWORDS);
}

TEST_F(RegistryTest, InitRegistersEveryKeywordAndLaterCallsReplaceTheFactories) {
  // Starting from an empty registry shows that init alone adds every keyword; the keys compare
  // sorted because of the map.
  VREG.registry.clear();
  fill_table(tagged_factory<1>);
  VREG.init();
  std::vector<std::string> sorted = KEYWORDS;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(keys(VREG), sorted);
  for (const std::string& k : KEYWORDS) {
    std::unique_ptr<VMtx<double>> m(VREG.reg(k));
    EXPECT_EQ(generation_of(m.get()), 1) << k;
  }

  // Two more init calls add no keys and make the new factory answer for every keyword.
  fill_table(tagged_factory<2>);
  VREG.init();
  VREG.init();
  EXPECT_EQ(keys(VREG), sorted);
  for (const std::string& k : KEYWORDS) {
    std::unique_ptr<VMtx<double>> m(VREG.reg(k));
    EXPECT_EQ(generation_of(m.get()), 2) << k;
  }
}

// A keyword whose class is not linked in yet stays unregistered; the others
// are registered as usual.
TEST_F(RegistryTest, InitLeavesOutRowsWithoutFactory) {
  // Only rows given a factory here are registered; the other fourteen are left out.
  fill_table(nullptr);
  vm_set_factory("id", tagged_factory<1>);
  vm_set_factory("own", tagged_factory<1>);
  Registrar<double> r;
  r.init();
  EXPECT_EQ(keys(r), (std::vector<std::string>{"id", "own"}));
  EXPECT_EQ(r.reg("idv"), nullptr);
}

TEST_F(RegistryTest, ClassEntryFillsItsRowAndUnknownKeywordsAreRefused) {
  fill_table(nullptr);
  { VmClassEntry<Tagged> entry("tvrk"); }
  EXPECT_TRUE(vm_set_factory("corgh", tagged_factory<3>));
  // Unknown keywords return false and change nothing; matching is case-sensitive, so "ID" is
  // refused too.
  EXPECT_FALSE(vm_set_factory("corg", tagged_factory<4>));
  EXPECT_FALSE(vm_set_factory("ID", tagged_factory<4>));
  Registrar<double> r;
  r.init();
  EXPECT_EQ(keys(r), (std::vector<std::string>{"corgh", "tvrk"}));
  std::unique_ptr<VMtx<double>> a(r.reg("tvrk")), b(r.reg("corgh"));
  EXPECT_EQ(generation_of(a.get()), 0);
  EXPECT_EQ(generation_of(b.get()), 3);
}

TEST_F(RegistryTest, RegMatchesExactlyAndMakesAFreshModelEachTime) {
  fill_table(tagged_factory<1>);
  Registrar<double> r;
  r.init();
  // Prefixes, longer names, other case, a trailing space and the empty string all give nullptr.
  for (const char* k : {"corg", "corgv", "diag", "ID", "Own", "own ", ""}) EXPECT_EQ(r.reg(k), nullptr) << k;

  // Each call makes a distinct object, with empty name, parameters and type codes and order 0;
  // create() is what fills these.
  VMtx<double>* a = r.reg("own");
  VMtx<double>* b = r.reg("own");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  for (VMtx<double>* m : {a, b}) {
    EXPECT_EQ(m->name, "");
    EXPECT_TRUE(m->param.empty());
    EXPECT_TRUE(m->param_type.empty());
    EXPECT_EQ(m->size, 0);
  }
  // Owned by the caller, deleted through the interface.
  delete a;
  delete b;
}

// create() and the one readying operation, as the structure readers do it.
TEST_F(RegistryTest, CreationProtocol) {
  // vm_make<Given> serves as the factory for both keywords, so the objects made can be cast back
  // to Given.
  vm_set_factory("us", vm_make<Given>);
  vm_set_factory("own", vm_make<Given>);
  VREG.init();

  // create() sets name, order, parameters and codes but does not call store(), so stores is still
  // 0 until the caller stores.
  std::unique_ptr<VMtx<double>> m(VREG.create("us", 2, {4, -1, -1, 2}, {"V", "V", "V", "V"}));
  auto* g = dynamic_cast<Given*>(m.get());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->name, "us");
  EXPECT_EQ(g->size, 2);
  EXPECT_EQ(g->param, (std::vector<double>{4, -1, -1, 2}));
  EXPECT_EQ(g->param_type, (std::vector<std::string>{"V", "V", "V", "V"}));
  EXPECT_EQ(g->stores, 0);
  m->store();
  EXPECT_EQ(g->stores, 1);
  // Row 1 of {{4, -1}, {-1, 2}}: length 2 and both elements non-zero.
  Vsp<double> row = m->get_s_inv_row(1);
  EXPECT_EQ(row.len, 2);
  EXPECT_EQ(row.idx, (std::vector<int>{0, 1}));
  EXPECT_EQ(row.val, (std::vector<double>{-1, 2}));

  // An "own" model made with no parameters only takes the function name, and store() is not
  // called.
  std::unique_ptr<VMtx<double>> o(VREG.create("own", 3, {}, {}));
  std::string fun = "myfun";
  o->own_inv(fun);
  EXPECT_EQ(dynamic_cast<Given*>(o.get())->own_name, "myfun");
  EXPECT_EQ(dynamic_cast<Given*>(o.get())->stores, 0);
}

TEST_F(RegistryTest, CreateOfAnUnknownKeywordEndsTheCall) {
  fill_table(tagged_factory<1>);
  VREG.init();
  // Each unknown keyword ends the call with a ZkError naming the keyword, followed by the list of
  // known models.
  for (const char* k : {"corg", "corgv", "diag", "ID"})
    EXPECT_EQ(error_of([&] { VREG.create(k, 2, {1.0}, {"V"}); }),
              std::string("Variance model ") + k + " is not known" ZK_KNOWN_MODELS);
}

TEST(VMtxBase, OperationsWithoutAnOverride) {
  // The base own_inv and permutation print fixed text, summary and store print nothing, and
  // permutation leaves p unchanged.
  Bare m;
  m.size = 3;
  std::string fun = "f";
  std::vector<int> p = {2, 0, 1};
  EXPECT_EQ(printed([&] { m.own_inv(fun); }), "Dummy base own_inv function\n");
  EXPECT_EQ(printed([&] { m.permutation(p); }), "VMtx permutation\n");
  EXPECT_EQ(printed([&] { m.summary(); }), "");
  EXPECT_EQ(printed([&] { m.store(); }), "");
  EXPECT_EQ(p, (std::vector<int>{2, 0, 1}));

  // The base row has length 0 even though the model's order is 3.
  Vsp<double> r = m.get_s_inv_row(1);
  EXPECT_EQ(r.len, 0);
  EXPECT_TRUE(r.idx.empty());
  EXPECT_TRUE(r.val.empty());

  // The in-place base form clears idx and val but keeps the length 7 and the pos entry.
  Vsp<double> out(7);
  out.idx = {1, 4};
  out.val = {2.0, 3.0};
  out.pos[4] = 1;
  m.get_s_inv_row(0, out);
  EXPECT_EQ(out.len, 7);
  EXPECT_TRUE(out.idx.empty());
  EXPECT_TRUE(out.val.empty());
  EXPECT_EQ(out.pos.size(), 1u);
}

TEST(VMtxBase, SelectionsFollowTheTypeCodes) {
  struct Case {
    std::vector<double> param;
    std::vector<std::string> types;
    std::vector<double> phi, sigma;
  };
  // phi gathers the values coded "R" and sigma those coded "V", in order; other codes, lowercase
  // ones included, are skipped, and a code or value without a partner counts for neither, e.g. V,
  // R, V, R, V over {1, 2, 3} gives phi {2} and sigma {1, 3}.
  const std::vector<Case> cases = {
      {{0.5, 2, 0.3, 7}, {"R", "V", "R", "V"}, {0.5, 0.3}, {2, 7}},
      {{1, 2, 3}, {"V", "X", "R"}, {3}, {1}},
      {{1, 2}, {"r", "v"}, {}, {}},
      {{1, 2, 3}, {"V", "R", "V", "R", "V"}, {2}, {1, 3}},  // spare codes
      {{1, 2, 3}, {"V"}, {}, {1}},                          // values without a code
      {{}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    Bare m;
    m.param = c.param;
    m.param_type = c.types;
    EXPECT_EQ(m.phi(), c.phi);
    EXPECT_EQ(m.sigma(), c.sigma);
  }
}

TEST(VMtxBase, PrintShowsCountsAndValuesWhateverTheFormat) {
  struct Case {
    std::string name;
    int size;
    std::vector<double> param;
    std::vector<std::string> types;
    std::string text;
  };
  // Values print one per line with one decimal in a five-character field, e.g. 0.06 prints as "
  // 0.1" while 1234.5 overflows to "1234.5"; an "X" code counts in the total but in neither list.
  const std::vector<Case> cases = {
      {"corv", 3, {0.06, 2, 3.25, -2.5}, {"R", "V", "X", "V"},
       "Variance matrix: corv\nSize 3 with 4 parameters\n"
       "Matrix has 1 correlation parameters:\n  0.1\n"
       "Matrix has 2 variance parameters:\n  2.0\n -2.5\n"},
      {"idh", 2, {1.5, 1234.5}, {"V", "V"},
       "Variance matrix: idh\nSize 2 with 2 parameters\n"
       "Matrix has 0 correlation parameters:\n"
       "Matrix has 2 variance parameters:\n  1.5\n1234.5\n"},
      {"", 4, {}, {},
       "Variance matrix: \nSize 4 with 0 parameters\n"
       "Matrix has 0 correlation parameters:\nMatrix has 0 variance parameters:\n"},
  };
  for (const Case& c : cases) {
    Bare m;
    m.name = c.name;
    m.size = c.size;
    m.param = c.param;
    m.param_type = c.types;
    // A format that would misread its arguments if the base used it.
    EXPECT_EQ(printed([&] { m.print("%s%s%s"); }), c.text) << c.name;
  }
}

// ---- Rows of direct products -------------------------------------------------

Full kron(const Full& a, const Full& b) {
  // Element (i*q + r, j*q + s) is a[i][j] * b[r][s]; a p x p by q x q product has order p*q, e.g.
  // A by B gives 6 x 6.
  const size_t p = a.size(), q = b.size();
  Full k(p * q, std::vector<double>(p * q));
  for (size_t i = 0; i < p; i++)
    for (size_t j = 0; j < p; j++)
      for (size_t r = 0; r < q; r++)
        for (size_t s = 0; s < q; s++) k[i * q + r][j * q + s] = a[i][j] * b[r][s];
  return k;
}

// E's zero row 0 makes whole rows of its products empty.
const Full A = {{2, -1}, {-1, 3}};
const Full B = {{1, 0.5, 0}, {0.5, 2, 0.25}, {0, 0.25, 4}};
const Full C = {{5}};
const Full D = {{0.5, 0}, {0, 0.25}};
const Full E = {{0, 0}, {0, 1.5}};  // row 0 has no entries

// Row i of the product against the dense product, entry by entry; the stored
// entries are exactly the non-zero elements, in ascending order.
void expect_row(const Vsp<double>& row, const std::vector<double>& want, const std::string& what) {
  // Checks the length against the product order, then that idx is exactly the non-zero columns in
  // ascending order, then each value.
  ASSERT_EQ(row.len, static_cast<int>(want.size())) << what;
  ASSERT_EQ(row.idx.size(), row.val.size()) << what;
  std::vector<int> nz;
  for (size_t j = 0; j < want.size(); j++)
    if (want[j] != 0) nz.push_back(static_cast<int>(j));
  ASSERT_EQ(row.idx, nz) << what;
  for (size_t e = 0; e < row.idx.size(); e++) EXPECT_DOUBLE_EQ(row.val[e], want[row.idx[e]]) << what;
}

TEST(Kronecker, RowsMatchTheDenseProductOfTheInverses) {
  // Products with one factor, both orders of two, a zero row, three and four factors, and 1 x 1
  // factors.
  const std::vector<std::vector<const Full*>> products = {
      {&A}, {&A, &B}, {&B, &A}, {&A, &E}, {&A, &B, &D}, {&B, &C, &A, &D}, {&E, &C, &B}, {&C}, {&C, &C},
  };
  for (size_t t = 0; t < products.size(); t++) {
    std::vector<std::unique_ptr<Given>> owned;
    std::vector<VMtx<double>*> vms;
    // The dense product starts as the 1 x 1 unit matrix, so the first kron gives the first matrix
    // itself.
    Full dense = {{1}};
    for (const Full* f : products[t]) {
      owned.push_back(given(*f));
      vms.push_back(owned.back().get());
      dense = kron(dense, *f);
    }
    Kronecker<double> k;
    // A row of length 99 with stale entries and a pos entry: after each in-place call the length
    // must be the product order while pos keeps its one entry.
    Vsp<double> out(99);
    out.idx = {5, 6, 7};
    out.val = {1, 2, 3};
    out.pos[6] = 1;
    for (size_t i = 0; i < dense.size(); i++) {
      const std::string what = "product " + std::to_string(t) + " row " + std::to_string(i);
      expect_row(k.k_sparse_inv_row(vms, static_cast<int>(i)), dense[i], what);
      // The in-place form reuses one vector for every row.
      k.k_sparse_inv_row(vms, static_cast<int>(i), out);
      expect_row(out, dense[i], what + " in place");
      EXPECT_EQ(out.pos.size(), 1u);
    }
  }
}

// Row 4 of an order-2 by order-3 product pairs row 1 of each factor.
TEST(Kronecker, DigitsPickTheComponentRows) {
  // Row 4 of a 2 x 3 product is 1 * 3 + 1, so it pairs row 1 of a with row 1 of b: the only entry
  // is 2 * 3 = 6 at column 4.
  auto a = given({{1, 0}, {0, 2}});
  auto b = given({{1, 0, 0}, {0, 3, 0}, {0, 0, 5}});
  std::vector<VMtx<double>*> vms = {a.get(), b.get()};
  Kronecker<double> k;
  Vsp<double> row = k.k_sparse_inv_row(vms, 4);
  EXPECT_EQ(row.len, 6);
  EXPECT_EQ(row.idx, (std::vector<int>{4}));
  EXPECT_EQ(row.val, (std::vector<double>{6}));
}

TEST(Kronecker, NoModelsGiveTheUnitRow) {
  std::vector<VMtx<double>*> vms;
  Kronecker<double> k;
  // With no factors the product is the 1 x 1 unit matrix, so row 0 is the single entry 1.
  Vsp<double> row = k.k_sparse_inv_row(vms, 0);
  EXPECT_EQ(row.len, 1);
  EXPECT_EQ(row.idx, (std::vector<int>{0}));
  EXPECT_EQ(row.val, (std::vector<double>{1.0}));
}

// A model without a row operation gives rows of length 0, so the product is
// empty as well.
TEST(Kronecker, ComponentWithoutRowsEmptiesTheProduct) {
  // Bare's rows have length 0, so the product is empty even though A's rows are not.
  auto a = given(A);
  Bare own;
  own.size = 3;
  std::vector<VMtx<double>*> vms = {a.get(), &own};
  Kronecker<double> k;
  Vsp<double> row = k.k_sparse_inv_row(vms, 5);
  EXPECT_EQ(row.len, 0);
  EXPECT_TRUE(row.idx.empty());
}

TEST(Kronecker, RowOutsideTheProductEndsTheCall) {
  auto a = given(A);
  auto b = given(B);
  // Never stored and never sized, so its order is 0.
  auto none = std::make_unique<Given>();  // order 0
  std::vector<VMtx<double>*> ab = {a.get(), b.get()};
  std::vector<VMtx<double>*> a0 = {a.get(), none.get()};
  std::vector<VMtx<double>*> empty;
  struct Case {
    std::vector<VMtx<double>*>* vms;
    int i;
    std::string text;
  };
  // A 2 x 3 product has rows 0 to 5; a factor of order 0 leaves no rows, and an empty list has
  // just row 0.
  const std::vector<Case> cases = {
      {&ab, 6, "Kronecker: row 6 outside the 6 rows of the direct product\n"},
      {&ab, -1, "Kronecker: row -1 outside the 6 rows of the direct product\n"},
      {&a0, 0, "Kronecker: row 0 outside the 0 rows of the direct product\n"},
      {&empty, 1, "Kronecker: row 1 outside the 1 rows of the direct product\n"},
  };
  Kronecker<double> k;
  for (const Case& c : cases) {
    // The new-row and in-place forms must raise the same message.
    EXPECT_EQ(error_of([&] { k.k_sparse_inv_row(*c.vms, c.i); }), c.text);
    Vsp<double> out(4);
    EXPECT_EQ(error_of([&] { k.k_sparse_inv_row(*c.vms, c.i, out); }), c.text);
  }
}
}  // namespace
