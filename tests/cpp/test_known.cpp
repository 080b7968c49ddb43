#include "test_support.h"
#include "known.h"
#include "known_models.h"

#include "console.h"
#include "embedded_r.h"
#include "registrar.h"
#include "ssym.h"
#include "zkerror.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {
using Grid = std::vector<std::vector<double>>;

// A table of its own per test, apart from the process-wide one.
struct Table : Known<double> {};

// An R square matrix, read column-major.
Grid grid_of(SEXP m) {
  const int n = Rf_nrows(m);
  Grid g(n, std::vector<double>(n));
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) g[i][j] = REAL(m)[i + static_cast<size_t>(j) * n];
  return g;
}

// The symmetric matrices that the stored triangles stand for.
Grid full_of(const Dsym<double>& D) {
  const int n = D.nrow;
  Grid g(n, std::vector<double>(n));
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) g[i][j] = g[j][i] = D.packed[static_cast<size_t>(i) * (i + 1) / 2 + j];
  return g;
}

Grid full_of(const Ssym<double>& S) {
  const int n = S.nrow;
  Grid g(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; i++)
    for (int k = S.rowptr[i]; k < S.rowptr[i + 1]; k++) g[i][S.colind[k]] = g[S.colind[k]][i] = S.vals[k];
  return g;
}

void expect_near(const Grid& got, const Grid& want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); i++) {
    ASSERT_EQ(got[i].size(), want[i].size()) << what;
    for (size_t j = 0; j < want[i].size(); j++)
      EXPECT_NEAR(got[i][j], want[i][j], tol) << what << " at (" << i << ", " << j << ")";
  }
}

// Rows of a dense inverse leave out magnitudes below 1e-8; such an element
// may come back as 0.
void expect_row_values(const Grid& got, const Grid& want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); i++) {
    ASSERT_EQ(got[i].size(), want[i].size()) << what;
    for (size_t j = 0; j < want[i].size(); j++) {
      if (got[i][j] == 0.0 && std::fabs(want[i][j]) < 1e-8) continue;
      EXPECT_NEAR(got[i][j], want[i][j], tol) << what << " at (" << i << ", " << j << ")";
    }
  }
}

// A sparse row spread over its length; every index in range and listed once.
std::vector<double> dense_row(const Vsp<double>& r) {
  std::vector<double> d(static_cast<size_t>(r.len), 0.0);
  std::vector<bool> seen(d.size(), false);
  EXPECT_EQ(r.idx.size(), r.val.size());
  for (size_t k = 0; k < r.idx.size(); k++) {
    const int j = r.idx[k];
    EXPECT_TRUE(j >= 0 && j < r.len) << "index " << j;
    if (j < 0 || j >= r.len) continue;
    EXPECT_FALSE(seen[j]) << "index " << j << " listed twice";
    seen[j] = true;
    d[j] = r.val[k];
  }
  return d;
}

// Every row of the model's inverse against the dense matrix want.
void expect_rows(VMtx<double>& m, const Grid& want, double tol, const std::string& what) {
  Grid got;
  for (int i = 0; i < m.size; i++) {
    Vsp<double> r = m.get_s_inv_row(i);
    EXPECT_EQ(r.len, m.size) << what << " row " << i;
    got.push_back(dense_row(r));
  }
  expect_row_values(got, want, tol, what);
}

// R helpers: one "info" element, and the fixtures. K is a sparse symmetric
// positive definite matrix of order 7 with its lower triangle as triplets
// sorted by row (entries of a row shuffled); G a dense positive definite
// matrix of order 4 with P its lower triangle packed by rows.
const char* kFixtures = R"(
  info1 <- function(src, tolvane = 0L, inverse = 1L, singG = "no", logdet = 0, gg = c(0L, 0L))
    list(Source = src, singG = singG, inverse = inverse, tolvane = tolvane, logdet = logdet,
         geneticGroups = gg)
  set.seed(23); nK <- 7
  K <- matrix(0, nK, nK)
  low <- lower.tri(K)
  K[low] <- ifelse(runif(sum(low)) < 0.35, round(rnorm(sum(low)), 2), 0)
  K <- K + t(K); diag(K) <- nK + 1:nK
  idx <- which(lower.tri(K, diag = TRUE) & K != 0, arr.ind = TRUE)
  idx <- idx[order(idx[, 1], runif(nrow(idx))), ]
  tri <- cbind(idx[, 1], idx[, 2], K[idx])
  set.seed(4); X <- matrix(rnorm(28), 7); G <- crossprod(X) + diag(4)
  P <- G[upper.tri(G, diag = TRUE)]
  G3 <- matrix(c(4, 1, 0.5, 1, 3, 1, 0.5, 1, 2), 3)
)";

class KnownTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { r_eval(kFixtures); }
};

// The one-structure list list(obj = list(s = <obj>), info = list(lab = <info>)).
SEXP one(const std::string& obj, const std::string& info) {
  return r_eval("list(obj = list(s = " + obj + "), info = list(lab = " + info + "))");
}

// A model of keyword kw and order n with the given variance parameters, made
// ready on the structure of label in table t.
std::unique_ptr<VMtx<double>> model_on(Known<double>& t, const std::string& label, const char* kw, int n,
                                       std::vector<double> v) {
  VREG.init();
  std::unique_ptr<VMtx<double>> m(VREG.create(kw, n, v, std::vector<std::string>(v.size(), "V")));
  known_struct<double> ks;
  t.getVmAttr(label, ks);
  m->ainv(ks);
  return m;
}
}  // namespace

// A triplet table holds a G^-1: kept sparse as it is, or inverted densely
// into G for a vrk structure. A square or packed matrix is inverted exactly
// when tolvane equals inverse. A symmetric 3 x 3 matrix is a square matrix,
// any other 3-column matrix a triplet table.
TEST_F(KnownTest, EachFormIsStoredAndInvertedAsItsFlagsSay) {
  struct Case {
    const char* obj;
    int tolvane, inverse;
    bool sparse;
    const char* want;  // R expression of the stored matrix
  };
  const Case cases[] = {
      {"tri", 0, 1, true, "K"},
      {"tri", 1, 1, false, "solve(K)"},
      {"G", 0, 0, false, "solve(G)"},
      {"G", 0, 1, false, "G"},
      {"G", 1, 0, false, "G"},
      {"G", 1, 1, false, "solve(G)"},
      {"P", 0, 0, false, "solve(G)"},
      {"P", 0, 1, false, "G"},
      {"P", 1, 0, false, "G"},
      {"P", 1, 1, false, "solve(G)"},
      // 3 x 3, not symmetric: three triplets (1,1,4), (2,1,1), (2,2,5).
      {"rbind(c(1, 1, 4), c(2, 1, 1), c(2, 2, 5))", 0, 1, true, "matrix(c(4, 1, 1, 5), 2)"},
      // 3 x 3 and symmetric: a matrix of order 3, under every pair of flags.
      {"G3", 0, 0, false, "solve(G3)"},
      {"G3", 0, 1, false, "G3"},
      {"G3", 1, 0, false, "G3"},
      {"G3", 1, 1, false, "solve(G3)"},
  };
  for (const Case& c : cases) {
    const std::string what =
        std::string(c.obj) + " tolvane " + std::to_string(c.tolvane) + " inverse " + std::to_string(c.inverse);
    Table t;
    t.init(one(c.obj, "info1('s', " + std::to_string(c.tolvane) + "L, " + std::to_string(c.inverse) + "L)"));
    ASSERT_EQ(t.structs.count("s"), 1u) << what;
    known_struct<double> ks;
    t.getVmAttr("lab", ks);
    Mtx<double>* m = ks.mtx;
    EXPECT_EQ(m, t.structs["s"].mtx) << what;
    const Grid want = grid_of(r_eval(c.want));
    if (c.sparse) {
      auto* S = dynamic_cast<Ssym<double>*>(m);
      ASSERT_NE(S, nullptr) << what;
      expect_near(full_of(*S), want, 0.0, what);
    } else {
      auto* D = dynamic_cast<Dsym<double>*>(m);
      ASSERT_NE(D, nullptr) << what;
      expect_near(full_of(*D), want, 1e-12, what);
    }
  }
}

// Each structure is described by the "info" element whose "Source" names it,
// wherever that element stands; labels sharing a structure share its matrix.
TEST_F(KnownTest, EveryStructureAndLabelIsRead) {
  Table t;
  t.init(r_eval(R"(list(
    obj = list(a = G, b = tri, c = P),
    info = list(B = info1("b", 1L, 1L, "none", 1.25, c(0, 7)),
                A = info1("a", 0L, 1L, "G is fine", -2.5, c(3L, 4L)),
                C = info1("c", "1", TRUE, "x", "0.5", c(TRUE, FALSE)),
                A2 = info1("a", 0L, 1L),
                D = list(Source = "zz")))
  )"));
  ASSERT_EQ(t.structs.size(), 3u);
  const known_struct<double>& a = t.structs["a"];
  const known_struct<double>& b = t.structs["b"];
  const known_struct<double>& c = t.structs["c"];
  // Described as read; converted only when a label is looked up.
  for (const auto& s : t.structs) EXPECT_EQ(s.second.mtx, nullptr) << s.first;
  known_struct<double> ks;
  for (const char* label : {"A", "B", "C"}) t.getVmAttr(label, ks);
  EXPECT_EQ(a.source, "a");
  EXPECT_EQ(a.singG, "G is fine");
  EXPECT_EQ(a.tolvane, 0);
  EXPECT_EQ(a.inverse, 1);
  EXPECT_EQ(a.logdet, -2.5);
  EXPECT_EQ(a.geneticGroups, (std::array<int, 2>{3, 4}));
  expect_near(full_of(*dynamic_cast<Dsym<double>*>(a.mtx)), grid_of(r_eval("G")), 0.0, "a");
  EXPECT_EQ(b.source, "b");
  EXPECT_EQ(b.singG, "none");
  EXPECT_EQ(b.tolvane, 1);
  EXPECT_EQ(b.inverse, 1);
  EXPECT_EQ(b.logdet, 1.25);
  EXPECT_EQ(b.geneticGroups, (std::array<int, 2>{0, 7}));
  expect_near(full_of(*dynamic_cast<Dsym<double>*>(b.mtx)), grid_of(r_eval("solve(K)")), 1e-12, "b");
  // Values coerced from text and logicals.
  EXPECT_EQ(c.tolvane, 1);
  EXPECT_EQ(c.inverse, 1);
  EXPECT_EQ(c.logdet, 0.5);
  EXPECT_EQ(c.geneticGroups, (std::array<int, 2>{1, 0}));
  expect_near(full_of(*dynamic_cast<Dsym<double>*>(c.mtx)), grid_of(r_eval("solve(G)")), 1e-12, "c");
  // A label whose source the call does not send is kept; looking it up fails.
  EXPECT_EQ(t.sources,
            (std::map<std::string, std::string>{{"A", "a"}, {"A2", "a"}, {"B", "b"}, {"C", "c"}, {"D", "zz"}}));
  t.getVmAttr("A2", ks);
  EXPECT_EQ(ks.mtx, a.mtx);
}

// Two structures whose descriptions stand in the other's place: each gets
// its own flags, so the G is inverted and the G^-1 kept.
TEST_F(KnownTest, InfoIsMatchedToObjByName) {
  Table t;
  t.init(r_eval("list(obj = list(Gi = solve(G), Gm = G),"
                "     info = list(dam = info1('Gm', 0L, 0L), sire = info1('Gi', 0L, 1L)))"));
  for (const char* label : {"dam", "sire"}) {
    known_struct<double> ks;
    t.getVmAttr(label, ks);
    expect_near(full_of(*dynamic_cast<Dsym<double>*>(ks.mtx)), grid_of(r_eval("solve(G)")), 1e-12, label);
  }
  EXPECT_EQ(t.structs["Gm"].inverse, 0);
  EXPECT_EQ(t.structs["Gi"].inverse, 1);
}

// A call uses exactly the structures it sends: new contents under a name
// used before replace the old ones, and a label or structure of an earlier
// call is not found.
TEST_F(KnownTest, ACallUsesExactlyTheStructuresItSends) {
  Table t;
  t.init(r_eval("list(obj = list(d = G), info = list(L1 = info1('d', 0L, 1L), L2 = info1('d', 0L, 1L)))"));
  known_struct<double> ks;
  t.getVmAttr("L1", ks);
  expect_near(full_of(*dynamic_cast<Dsym<double>*>(ks.mtx)), grid_of(r_eval("G")), 0.0, "first call");

  t.init(r_eval("list(obj = list(d = 3 * G, e = tri), info = list(L1 = info1('d', 0L, 1L), L3 = info1('e')))"));
  EXPECT_EQ(t.structs.size(), 2u);
  t.getVmAttr("L1", ks);
  expect_near(full_of(*dynamic_cast<Dsym<double>*>(ks.mtx)), grid_of(r_eval("3 * G")), 0.0, "second call");
  EXPECT_EQ(error_of([&] { t.getVmAttr("L2", ks); }),
            "Source  not found in ainv_obj: \"info\" has no element named L2, the factor whose known structure is "
            "looked up; its names are L1, L3\n");
  EXPECT_EQ(t.sources, (std::map<std::string, std::string>{{"L1", "d"}, {"L2", ""}, {"L3", "e"}}));

  // A call without structures leaves none.
  t.init(r_eval("list()"));
  EXPECT_TRUE(t.structs.empty());
  EXPECT_EQ(error_of([&] { t.getVmAttr("L1", ks); }),
            "Source  not found in ainv_obj: \"info\" has no element named L1, the factor whose known structure is "
            "looked up; it has none\n");
}

TEST_F(KnownTest, LookUpCopiesAllButTolvane) {
  Table t;
  t.init(r_eval("list(obj = list(s = G), info = list(lab = info1('s', 1L, 0L, 'sing', 3.5, c(5L, 6L))))"));
  known_struct<double> ks;
  ks.tolvane = 77;
  t.getVmAttr("lab", ks);
  EXPECT_EQ(ks.mtx, t.structs["s"].mtx);
  EXPECT_EQ(ks.source, "s");
  EXPECT_EQ(ks.singG, "sing");
  EXPECT_EQ(ks.inverse, 0);
  EXPECT_EQ(ks.logdet, 3.5);
  EXPECT_EQ(ks.geneticGroups, (std::array<int, 2>{5, 6}));
  EXPECT_EQ(ks.tolvane, 77);

  // An unknown label is entered with no source; a source naming no structure
  // is named in the message.
  EXPECT_EQ(error_of([&] { t.getVmAttr("nolabel", ks); }),
            "Source  not found in ainv_obj: \"info\" has no element named nolabel, the factor whose known structure is "
            "looked up; its names are lab\n");
  ASSERT_EQ(t.sources.count("nolabel"), 1u);
  EXPECT_EQ(t.sources["nolabel"], "");
  t.init(r_eval("list(obj = list(), info = list(lost = info1('zz')))"));
  EXPECT_EQ(error_of([&] { t.getVmAttr("lost", ks); }), "Source zz not found in ainv_obj\n");
}

// The process-wide table is the one the call fills; this test empties it
// again. At a call's end the table lets the call's R list go: what it had
// converted stays, a structure never looked up is gone with the list.
TEST_F(KnownTest, ProcessWideTable) {
  fixed_struct.init(r_eval("list(obj = list(.fixed_test = tri, .unused = G),"
                           "     info = list(.fixed_label = info1('.fixed_test'), .unused_label = info1('.unused')))"));
  known_struct<double> ks;
  fixed_struct.getVmAttr(".fixed_label", ks);
  EXPECT_EQ(ks.source, ".fixed_test");
  EXPECT_NE(dynamic_cast<Ssym<double>*>(ks.mtx), nullptr);
  EXPECT_EQ(fixed_struct.structs.size(), 2u);
  fixed_struct.forget_objects();
  r_eval("invisible(gc())");
  known_struct<double> again;
  fixed_struct.getVmAttr(".fixed_label", again);
  EXPECT_EQ(again.mtx, ks.mtx);
  EXPECT_EQ(error_of([&] { fixed_struct.getVmAttr(".unused_label", again); }),
            "Source .unused not found in ainv_obj\n");
  EXPECT_EQ(fixed_struct.structs.size(), 1u);
  fixed_struct.clear();
  EXPECT_TRUE(fixed_struct.structs.empty());
  EXPECT_TRUE(fixed_struct.sources.empty());
}

// Malformed input ends the call with a message and leaves the process alone,
// when the list is read or when a label's structure is first converted;
// what was stored before the faulty element stays, and a faulty structure
// stores no matrix.
TEST_F(KnownTest, MalformedInputIsRefusedWithAMessage) {
  struct Case {
    const char* x;
    const char* message;
  };
  const Case cases[] = {
      {"list(obj = list(ok = G, df = data.frame(a = 1:3)), info = list(A = info1('ok'), B = info1('df')))",
       "Known structure df is a data frame; give it as a numeric matrix (as.matrix() of the frame), a triplet table "
       "(a numeric matrix of 3 columns) or a packed lower triangle (a numeric vector)\n"},
      {"1", "Known structures: not a list\n"},
      {"list(obj = 1:3, info = list())", "Known structures: \"obj\" is not a list\n"},
      {"list(obj = list(ok = G), info = 'A')", "Known structures: \"info\" is not a list\n"},
      {"list(obj = list(G), info = list(A = info1('ok')))",
       "Known structures: the elements of \"obj\" have no names\n"},
      {"list(obj = list(ok = G, G), info = list(A = info1('ok'), B = info1('ok')))",
       "Known structures: element 2 of \"obj\" has no name\n"},
      {"list(obj = list(ok = G), info = list(info1('ok')))",
       "Known structures: the elements of \"info\" have no names\n"},
      {"list(obj = list(ok = G, x = G), info = list(A = info1('ok')))",
       "Known structures: \"info\" has 1 elements for the 2 of \"obj\"\n"},
      {"list(obj = list(ok = G), info = NULL)", "Known structures: \"info\" has 0 elements for the 1 of \"obj\"\n"},
      {"list(obj = list(ok = G), info = list(A = 'ok'))", "Known structure A: its \"info\" element is not a list\n"},
      {"list(obj = list(ok = G), info = list(A = info1('ok')[-1]))", "Known structure A: \"Source\" is missing\n"},
      {"list(obj = list(ok = G), info = list(A = info1(1)))",
       "Known structure A: \"Source\" is not a character value\n"},
      {"list(obj = list(ok = G), info = list(A = info1(NA_character_)))", "Known structure A: \"Source\" is NA\n"},
      {"list(obj = list(ok = G), info = list(A = info1(character())))", "Known structure A: \"Source\" is empty\n"},
      {"list(obj = list(ok = G), info = list(A = info1('ok', inverse = NA)))",
       "Known structure A: \"inverse\" is NA\n"},
      {"list(obj = list(ok = G), info = list(A = info1('ok', tolvane = NA_real_)))",
       "Known structure A: \"tolvane\" is NA\n"},
      {"list(obj = list(ok = G), info = list(A = info1('ok')[-4]))", "Known structure A: \"tolvane\" is missing\n"},
      {"list(obj = list(ok = G), info = list(A = info1('ok', tolvane = as.raw(1))))",
       "Known structure A: \"tolvane\" is of type raw, not a number\n"},
      {"list(obj = list(ok = G), info = list(A = info1('ok', logdet = list(1))))",
       "Known structure A: \"logdet\" is of type list, not a number\n"},
      {"list(obj = list(ok = G), info = list(A = info1('ok', gg = 1L)))",
       "Known structure A: \"geneticGroups\" needs two values\n"},
      {"list(obj = list(ok = G), info = list(A = info1('ok', singG = 0)))",
       "Known structure A: \"singG\" is not a character value\n"},
      // An "info" element past "obj" only names a label, but needs its Source.
      {"list(obj = list(ok = G), info = list(A = info1('ok'), B = list(Source = 2)))",
       "Known structure B: \"Source\" is not a character value\n"},
      // One name, two matrices: which one the labels mean is open.
      {"list(obj = list(ok = G, d = G, d = 2 * G), info = list(A = info1('ok'), L = info1('d'), M = info1('d')))",
       "Known structures: two elements of \"obj\" are named d\n"},
      {"list(obj = list(ok = G, x = G), info = list(A = info1('ok'), B = info1('ok')))",
       "Known structure x: no \"info\" element has it as its \"Source\"\n"},
      {"list(obj = list(ok = G, s = G), info = list(A = info1('ok'), B = info1('s', 0L, 1L), C = info1('s', 1L, 1L)))",
       "Known structure s: labels B and C give it different \"inverse\" or \"tolvane\"\n"},
      // The matrix itself in triplets, not its inverse.
      {"list(obj = list(ok = G, t = tri), info = list(A = info1('ok'), B = info1('t', 0L, 0L)))",
       "Known structure t: a triplet table must hold the inverse (\"inverse\" 1), not the matrix itself\n"},
      {"list(obj = list(ok = G, t = tri), info = list(A = info1('ok'), B = info1('t', 1L, 0L)))",
       "Known structure t: a triplet table must hold the inverse (\"inverse\" 1), not the matrix itself\n"},
      // A 3 x 3 matrix that is neither symmetric nor a table of row and
      // column numbers is refused as a square matrix, saying why it was
      // read as one and where it is not symmetric.
      {"list(obj = list(ok = G, t = matrix(c(4, 1, 0.5, 1, 3, 1, 0.5, 1.5, 2), 3)),"
       "     info = list(A = info1('ok'), B = info1('t', 1L, 1L)))",
       "Known structure t: dense2dense: matrix is not symmetric: element (3, 2) differs from element (2, 3) by 0.5, "
       "more than 1e-8 of its largest element 4; a 3 x 3 matrix whose first two columns do not hold the row and "
       "column numbers of a lower triangle is read as a square matrix, not as a triplet table\n"},
      // One whose first two columns are such a table is read as one, and
      // the refusal says so.
      {"list(obj = list(ok = G, t = cbind(1:3, 1:3, c(2, 3, 4))),"
       "     info = list(A = info1('ok'), B = info1('t', 0L, 0L)))",
       "Known structure t: a triplet table must hold the inverse (\"inverse\" 1), not the matrix itself; a 3 x 3 "
       "matrix that is not symmetric (within 1e-8 of its largest element) and whose first two columns hold row and "
       "column numbers is read as a triplet table\n"},
      // The converters' own refusals, naming the structure.
      {"list(obj = list(ok = G, i = matrix(1:4, 2)), info = list(A = info1('ok'), B = info1('i')))",
       "Known structure i: dense2dense: matrix is of type integer, not real\n"},
      {"list(obj = list(ok = G, np = G[c(1, 1, 3, 4), c(1, 1, 3, 4)]), info = list(A = info1('ok'), B = info1('np', 0L, 0L)))",
       "Known structure np: dpptrf: matrix is not positive definite (2)\n"},
      {"list(obj = list(ok = G, np = -G), info = list(A = info1('ok'), B = info1('np', 0L, 0L)))",
       "Known structure np: diagonal element 1 is -7.28255; a variance matrix or its inverse has no negative "
       "diagonal\n"},
      // Labels without a name could only be looked up as "".
      {"list(obj = list(ok = G), info = setNames(list(info1('ok'), info1('ok')), c('A', NA)))",
       "Known structures: element 2 of \"info\" has no name\n"},
      {"list(obj = list(ok = G), info = setNames(list(info1('ok'), info1('ok')), c('A', '')))",
       "Known structures: element 2 of \"info\" has no name\n"},
      {"list(obj = setNames(list(G, G), c('ok', NA)), info = list(A = info1('ok'), B = info1('ok')))",
       "Known structures: element 2 of \"obj\" has no name\n"},
      // A triplet table naming an order of 46000 with one entry is refused
      // from the table, before the 8.5 GB triangle of that order is taken.
      {"list(obj = list(ok = G, big = rbind(c(46000, 46000, 1))), info = list(A = info1('ok'), B = info1('big', 1L, 1L)))",
       "Known structure big: dpptrf: matrix is not positive definite (1)\n"},
  };
  for (const Case& c : cases) {
    Table t;
    EXPECT_EQ(error_of([&] {
                t.init(r_eval(c.x));
                known_struct<double> ks;
                for (const auto& label : t.sources) t.getVmAttr(label.first, ks);
              }),
              c.message)
        << c.x;
    for (const auto& s : t.structs) {
      if (s.second.mtx) {
        EXPECT_EQ(s.first, "ok") << c.x;
      }
    }
  }

  // The element before the faulty one stays in the table.
  Table t;
  error_of([&] { t.init(r_eval(cases[0].x)); });
  EXPECT_EQ(t.structs.size(), 1u);
  EXPECT_EQ(t.structs.count("ok"), 1u);
}

TEST_F(KnownTest, EmptyOrAbsentListsReadNothing) {
  for (const char* x : {"NULL", "list()", "list(obj = list(), info = list())", "list(other = 1)"}) {
    Table t;
    EXPECT_EQ(error_of([&] { t.init(r_eval(x)); }), "") << x;
    EXPECT_TRUE(t.structs.empty()) << x;
    EXPECT_TRUE(t.sources.empty()) << x;
  }
}

// A look-up for a model of a given size compares the structure's order, read
// from the R object's shape as its converter takes it, before converting it:
// a structure of the wrong order is refused with the model's message and
// stays unconverted. Each refused object here would draw another message
// from its converter, so the message shows which check came first. An
// object whose shape leaves the order open is left to its converter.
TEST_F(KnownTest, OrderIsComparedBeforeTheStructureIsConverted) {
  struct Case {
    const char* obj;
    int tolvane, inverse;
    const char* kw;
    int n;
    const char* message;  // "" for a structure converted at that order
  };
  const Case cases[] = {
      // Each form at its own order, and at another.
      {"tri", 0, 1, "vm", 7, ""},
      {"tri", 1, 1, "vrk", 7, ""},
      {"G", 0, 0, "vm", 4, ""},
      {"P", 1, 0, "vrk", 4, ""},
      {"G3", 0, 1, "vm", 3, ""},
      {"tri", 0, 1, "tvrk", 6, "Known structure s has order 7, the tvrk model has size 6\n"},
      {"G", 1, 0, "vrk", 5, "Known structure s has order 4, the vrk model has size 5\n"},
      {"P", 0, 1, "vm", 3, "Known structure s has order 4, the vm model has size 3\n"},
      // Orders the last triplet names: converted, they are refused for a
      // missing row or a missing diagonal.
      {"rbind(c(1, 1, 1), c(2147483647, 2147483647, 1))", 0, 1, "vm", 3,
       "Known structure s has order 2147483647, the vm model has size 3\n"},
      {"rbind(c(46000, 46000, 1))", 1, 1, "vrk", 3, "Known structure s has order 46000, the vrk model has size 3\n"},
      // Values the converters refuse, in a square and a packed matrix.
      {"matrix(c(NA, 0, 0, 1), 2)", 1, 1, "vrk", 3, "Known structure s has order 2, the vrk model has size 3\n"},
      {"c(1, Inf, 1)", 0, 1, "vm", 3, "Known structure s has order 2, the vm model has size 3\n"},
      // No order to read: the converter's own refusal.
      {"rbind(c(1, 1, 1), c(NA, 1, 1))", 0, 1, "vm", 5,
       "Known structure s: tri2sparse: triplet 2 has a missing row number\n"},
      {"rbind(c(1, 1, 1), c(2.5, 1, 1))", 0, 1, "vm", 5,
       "Known structure s: tri2sparse: triplet 2 has row number 2.5, not a whole number\n"},
      {"matrix(1:4, 2)", 0, 1, "vm", 3, "Known structure s: dense2dense: matrix is of type integer, not real\n"},
      {"c(1, 2, 3, 4)", 0, 1, "vm", 3,
       "Known structure s: vec2dense: packed vector has 4 values, not n(n+1)/2 for any order n\n"},
      {"as.character(1:3)", 0, 1, "vm", 2, "Known structure s: vec2dense: packed vector is of type character, not real\n"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.obj) + " for " + c.kw + " of size " + std::to_string(c.n);
    Table t;
    t.init(one(c.obj, "info1('s', " + std::to_string(c.tolvane) + "L, " + std::to_string(c.inverse) + "L)"));
    known_struct<double> ks;
    EXPECT_EQ(error_of([&] { t.getVmAttr("lab", ks, c.n, c.kw); }), c.message) << what;
    if (*c.message) {
      EXPECT_EQ(t.structs["s"].mtx, nullptr) << what;
    } else {
      ASSERT_NE(ks.mtx, nullptr) << what;
      EXPECT_EQ(ks.mtx->nrow, c.n) << what;
    }
  }
}

// Labels sharing a structure share one conversion: the second look-up hands
// out the first one's matrix, and compares its order with the converted
// matrix. A refusal under one label leaves the structure unconverted for
// the next.
TEST_F(KnownTest, ASharedStructureIsConvertedOnceAndRefusedBeforeConversion) {
  Table t;
  t.init(r_eval("list(obj = list(k = tri, g = G),"
                "     info = list(K1 = info1('k'), K2 = info1('k'), G1 = info1('g', 1L, 0L), G2 = info1('g', 1L, 0L)))"));
  known_struct<double> first, second;
  t.getVmAttr("K1", first, 7, "vm");
  ASSERT_NE(first.mtx, nullptr);
  t.getVmAttr("K2", second, 7, "tvrk");
  EXPECT_EQ(second.mtx, first.mtx);
  t.getVmAttr("K2", second);
  EXPECT_EQ(second.mtx, first.mtx);
  EXPECT_EQ(t.structs["k"].mtx, first.mtx);
  EXPECT_EQ(error_of([&] { t.getVmAttr("K2", second, 6, "vm"); }),
            "Known structure k has order 7, the vm model has size 6\n");
  EXPECT_EQ(t.structs["k"].mtx, first.mtx);

  EXPECT_EQ(error_of([&] { t.getVmAttr("G1", second, 3, "vrk"); }),
            "Known structure g has order 4, the vrk model has size 3\n");
  EXPECT_EQ(t.structs["g"].mtx, nullptr);
  t.getVmAttr("G2", second, 4, "vrk");
  ASSERT_NE(second.mtx, nullptr);
  expect_near(full_of(*dynamic_cast<Dsym<double>*>(second.mtx)), grid_of(r_eval("G")), 0.0, "G2");
  t.getVmAttr("G1", first, 4, "vrk");
  EXPECT_EQ(first.mtx, second.mtx);
}

// The table keeps the call's list from the garbage collector while it may
// still convert from it, whoever else lets the list go, and lets it go in
// turn; an element that runs a finalizer when collected shows which.
TEST_F(KnownTest, TheListIsKeptUntilTheTableLetsItGo) {
  const char* marked =
      "local({ e <- new.env(); reg.finalizer(e, function(e) collected <<- collected + 1);"
      "        list(obj = list(k = tri * 1, g = G * 1), info = list(K = info1('k'), Gl = info1('g', 1L, 0L)),"
      "             marker = e) })";
  const auto collected = [] { return Rf_asInteger(r_eval("invisible(gc()); collected")); };
  for (const bool forget : {true, false}) {
    Table t;
    r_eval("collected <- 0");
    t.init(r_eval(marked));
    r_release_all();
    r_eval("invisible(replicate(20, runif(1e4)))");
    EXPECT_EQ(collected(), 0) << "held by the table";
    known_struct<double> ks;
    t.getVmAttr("K", ks);
    expect_near(full_of(*dynamic_cast<Ssym<double>*>(ks.mtx)), grid_of(r_eval("K")), 0.0, "K");
    t.getVmAttr("Gl", ks);
    expect_near(full_of(*dynamic_cast<Dsym<double>*>(ks.mtx)), grid_of(r_eval("G")), 0.0, "G");
    if (forget) {
      t.forget_objects();
      EXPECT_EQ(collected(), 1) << "let go at the call's end";
      t.getVmAttr("K", ks);
      EXPECT_NE(ks.mtx, nullptr) << "converted matrices stay";
    } else {
      t.clear();
      EXPECT_EQ(collected(), 1) << "let go when the table is emptied";
    }
  }
  // A list whose reading fails is held until the table lets it go.
  r_eval("collected <- 0");
  Table t;
  EXPECT_EQ(error_of([&] { t.init(r_eval("replace(" + std::string(marked) + ", 'obj', list(1))")); }),
            "Known structures: \"obj\" is not a list\n");
  r_release_all();
  EXPECT_EQ(collected(), 0);
  t.forget_objects();
  EXPECT_EQ(collected(), 1);
}

TEST_F(KnownTest, RegistryMakesTheThreeClasses) {
  VREG.init();
  std::unique_ptr<VMtx<double>> a(VREG.reg("vm")), b(VREG.reg("vrk")), c(VREG.reg("tvrk"));
  EXPECT_NE(dynamic_cast<vm<double>*>(a.get()), nullptr);
  EXPECT_NE(dynamic_cast<vrk<double>*>(b.get()), nullptr);
  EXPECT_NE(dynamic_cast<tvrk<double>*>(c.get()), nullptr);
}

// vm: the known matrix as it is stored, unscaled by the parameters.
TEST_F(KnownTest, VmRowsAreTheKnownMatrix) {
  Table t;
  t.init(r_eval("list(obj = list(k = tri, g = G), info = list(K = info1('k'), Gi = info1('g', 0L, 0L)))"));
  auto sparse = model_on(t, "K", "vm", 7, {5.0, 7.0});
  expect_rows(*sparse, grid_of(r_eval("K")), 0.0, "vm on triplets");
  auto dense = model_on(t, "Gi", "vm", 4, {});
  expect_rows(*dense, grid_of(r_eval("solve(G)")), 1e-12, "vm on G");
  EXPECT_EQ(dynamic_cast<vm<double>*>(dense.get())->mtx, t.structs["g"].mtx);
}

// vrk: (a G + e I)^-1 from the dense G, given outright or as the inverse of
// a triplet table.
TEST_F(KnownTest, VrkRowsAgainstTheDenseInverse) {
  Table t;
  t.init(r_eval("list(obj = list(g = G, k = tri), info = list(Gl = info1('g', 1L, 0L), Kl = info1('k', 1L, 1L)))"));
  auto g = model_on(t, "Gl", "vrk", 4, {1.7, 0.6});
  expect_rows(*g, grid_of(r_eval("solve(1.7 * G + 0.6 * diag(4))")), 1e-12, "vrk on G");
  auto* v = dynamic_cast<vrk<double>*>(g.get());
  EXPECT_EQ(v->additive, 1.7);
  EXPECT_EQ(v->non_additive, 0.6);
  auto k = model_on(t, "Kl", "vrk", 7, {0.4, 2.5});
  expect_rows(*k, grid_of(r_eval("solve(0.4 * solve(K) + 2.5 * diag(7))")), 1e-12, "vrk on triplets");
}

// tvrk: the Schur complement K/a - (K/a)(K/a + I/e)^-1 (K/a), which is
// (a G + e I)^-1 without G.
TEST_F(KnownTest, TvrkRowsAgainstTheSchurComplement) {
  struct Case {
    double a, e;
  };
  Table t;
  t.init(r_eval("list(obj = list(k = tri), info = list(Kl = info1('k')))"));
  for (const Case& c : {Case{1.7, 0.6}, Case{0.05, 3.0}}) {
    const std::string a = std::to_string(c.a), e = std::to_string(c.e);
    auto m = model_on(t, "Kl", "tvrk", 7, {c.a, c.e});
    const Grid want = grid_of(r_eval("local({ A <- K / " + a + "; A - A %*% solve(A + diag(7) / " + e + ") %*% A })"));
    expect_rows(*m, want, 1e-10, "a " + a + " e " + e);
  }
  // The same matrix as vrk forms from G = K^-1.
  auto m = model_on(t, "Kl", "tvrk", 7, {1.7, 0.6});
  expect_rows(*m, grid_of(r_eval("solve(1.7 * solve(K) + 0.6 * diag(7))")), 1e-10, "as vrk");
}

// G = I of order 3, a = 2, e = 1: (a G + e I)^-1 = I/3 for vrk and tvrk alike.
TEST_F(KnownTest, IdentityStructureGivesAThirdOnTheDiagonal) {
  Table t;
  t.init(r_eval("list(obj = list(i3 = c(1, 0, 1, 0, 0, 1), t3 = cbind(1:3, 1:3, 1)),"
                "     info = list(I = info1('i3', 1L, 0L), T = info1('t3')))"));
  auto dense = model_on(t, "I", "vrk", 3, {2.0, 1.0});
  auto sparse = model_on(t, "T", "tvrk", 3, {2.0, 1.0});
  for (VMtx<double>* m : {dense.get(), sparse.get()})
    for (int i = 0; i < 3; i++) {
      Vsp<double> r = m->get_s_inv_row(i);
      ASSERT_EQ(r.idx, std::vector<int>{i}) << m->name;
      EXPECT_NEAR(r.val[0], 1.0 / 3.0, 1e-14) << m->name;
    }
}

TEST_F(KnownTest, Prints) {
  Table t;
  t.init(r_eval("list(obj = list(s = rbind(c(1, 1, 4), c(2, 1, 1), c(2, 2, 5)), g = diag(2)),"
                "     info = list(S = info1('s', 0L, 1L, 'no', 1.5, 2:3), Gl = info1('g', 1L, 0L, 'yes', -1, 0:1)))"));
  auto v = model_on(t, "S", "vm", 2, {3.0});
  EXPECT_EQ(printed([&] { v->print("%5.1f"); }),
            "Known inverse structure\n"
            "Variance matrix: vm\n"
            "Size 2 with 1 parameters\n"
            "Matrix has 0 correlation parameters:\n"
            "Matrix has 1 variance parameters:\n"
            "  3.0\n"
            "Source: s\n"
            "Singular G: no\n"
            "Inverse: 1\n"
            "Log determinant: 1.5\n"
            "Genetic groups: 2 3\n"
            "Sparse symmetric class matrix\n"
            "  4.0  1.0\n"
            "  1.0  5.0\n");

  auto r = model_on(t, "Gl", "vrk", 2, {2.0, 2.0});
  EXPECT_EQ(printed([&] { r->print("%6.3f"); }),
            "Known Tolvane inverse structure\n"
            "Variance matrix: vrk\n"
            "Size 2 with 2 parameters\n"
            "Matrix has 0 correlation parameters:\n"
            "Matrix has 2 variance parameters:\n"
            "  2.0\n"
            "  2.0\n"
            "Source: g\n"
            "Singular G: yes\n"
            "Inverse: 0\n"
            "Log determinant: -1\n"
            "Genetic groups: 0 1\n"
            "Additive parameter: 2\n"
            "Non-additive parameter: 2\n"
            "Dense symmetric class matrix\n"
            " 0.250\n"
            " 0.000 0.250\n");

  auto tv = model_on(t, "S", "tvrk", 2, {2.0, 2.0});
  EXPECT_EQ(printed([&] { tv->print("%6.3f"); }),
            "Variance matrix: tvrk\n"
            "Size 2 with 2 parameters\n"
            "Matrix has 0 correlation parameters:\n"
            "Matrix has 2 variance parameters:\n"
            "  2.0\n"
            "  2.0\n");
}

// A model that cannot be made from the structure it is given ends the call.
TEST_F(KnownTest, ModelsRefuseStructuresTheyCannotUse) {
  Table t;
  t.init(r_eval("list(obj = list(k = tri, g = G, nd = rbind(c(1, 1, 2), c(2, 1, 1))),"
                "     info = list(Kl = info1('k'), Gl = info1('g', 1L, 0L), N = info1('nd')))"));
  struct Case {
    const char* label;  // "" for a structure never looked up
    const char* kw;
    int n;
    std::vector<double> v;
    const char* message;
  };
  const Case cases[] = {
      {"", "vm", 3, {}, "vm model: no known inverse structure was given for it\n"},
      {"", "tvrk", 3, {1, 1}, "tvrk model: no known inverse structure was given for it\n"},
      {"Kl", "vm", 6, {}, "Known structure k has order 7, the vm model has size 6\n"},
      {"Gl", "vrk", 5, {1, 1}, "Known structure g has order 4, the vrk model has size 5\n"},
      {"Kl", "tvrk", 8, {1, 1}, "Known structure k has order 7, the tvrk model has size 8\n"},
      {"Gl", "vrk", 4, {1}, "vrk model needs two variance parameters, has 1\n"},
      {"Kl", "tvrk", 7, {}, "tvrk model needs two variance parameters, has 0\n"},
      {"Kl", "vrk", 7, {1, 1}, "Known structure k is sparse: a vrk model needs G, read with tolvane 1\n"},
      {"Gl", "tvrk", 4, {1, 1},
       "Known structure g is dense: a tvrk model needs G^-1 as a triplet table read with tolvane 0\n"},
      // The table refuses a G^-1 without a diagonal element in a row that
      // is not zero before a model sees it.
      {"N", "tvrk", 2, {1, 1},
       "Known structure nd: diagonal element 2 is 0 and its row is not; a zero diagonal element of an inverse "
       "needs a zero row\n"},
      // Values the solver would take and turn into NaNs without a word.
      {"Kl", "tvrk", 7, {0, 1},
       "tvrk model: additive 0 and non-additive 1 give a matrix entry that is not a finite number\n"},
      {"Kl", "tvrk", 7, {1, 0},
       "tvrk model: additive 1 and non-additive 0 give a matrix entry that is not a finite number\n"},
      // A variance outside the range whose inverse and products stay normal
      // numbers is named with the range.
      {"Kl", "tvrk", 7, {1, NAN},
       "tvrk: non-additive variance parameter is nan, outside the range [1e-150, 1e150] of variances\n"},
      {"Kl", "tvrk", 7, {1e-308, 1},
       "tvrk: additive variance parameter is 1e-308, outside the range [1e-150, 1e150] of variances\n"},
      {"Gl", "vrk", 4, {1e151, 1},
       "vrk: additive variance parameter is 1e+151, outside the range [1e-150, 1e150] of variances\n"},
      {"Gl", "vrk", 4, {1, 1e-320},
       "vrk: non-additive variance parameter is 9.99989e-321, outside the range [1e-150, 1e150] of variances\n"},
      // a G + e I is no variance matrix for a negative a or e.
      {"Gl", "vrk", 4, {-1, 0.1}, "vrk: additive variance parameter is -1; variances must not be negative\n"},
      {"Gl", "vrk", 4, {1, -0.1}, "vrk: non-additive variance parameter is -0.1; variances must not be negative\n"},
      {"Kl", "tvrk", 7, {-0.5, 1}, "tvrk: additive variance parameter is -0.5; variances must not be negative\n"},
      {"Kl", "tvrk", 7, {1, -2}, "tvrk: non-additive variance parameter is -2; variances must not be negative\n"},
  };
  VREG.init();
  for (const Case& c : cases) {
    std::unique_ptr<VMtx<double>> m(VREG.create(c.kw, c.n, c.v, std::vector<std::string>(c.v.size(), "V")));
    known_struct<double> ks;
    EXPECT_EQ(error_of([&] {
                if (*c.label) t.getVmAttr(c.label, ks);
                m->ainv(ks);
              }),
              c.message)
        << c.kw << " on " << c.label;
  }
}

// A phase of the solver that fails ends the call with its codes rather than
// hand back the untouched buffer. A Schur block of full order is refused at
// the analysis.
TEST(SchurLower, FailedPhaseEndsTheCall) {
  std::vector<int> rows = {1, 2, 2}, cols = {1, 1, 2};
  std::vector<double> vals = {2, 1, 2};
  EXPECT_EQ(error_of([&] { schur_lower(2, 2, rows, cols, vals); }),
            "tvrk: MUMPS analysis failed: INFOG(1) = -49, INFOG(2) = 2\n");
  // The same matrix with one Schur variable: 2 - 1/2.
  const std::vector<double> s = schur_lower(2, 1, rows, cols, vals);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_NEAR(s[0], 1.5, 1e-14);
}
