#include "test_support.h"
#include "residual.h"

#include "console.h"
#include "embedded_r.h"
#include "registrar.h"
#include "zkerror.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

static_assert(!std::is_copy_constructible<Residual>::value && !std::is_copy_assignable<Residual>::value,
              "a residual owns its sections");
static_assert(!std::is_copy_constructible<Section>::value && !std::is_copy_constructible<Dimension>::value,
              "sections and dimensions own what they hold");

namespace {
// One dimension's model: keyword, order, parameters with their type codes,
// and R code for its variance matrix.
struct DimSpec {
  std::string name, kw;
  int order;
  std::vector<double> param;
  std::vector<std::string> types;
  std::string r_code;
};

// The records as the residual reader fills them for a dimension: the keyword
// goes to constructor, the two level counts differ so that a swap shows.
Dimension* dimension(const DimSpec& d, int col = 0) {
  FAC_INFO info;
  info.name = d.name;
  info.base_name = d.name;
  info.constructor = d.kw;
  info.levels_in_data = d.order;
  info.levels_in_factor = d.order + 1;
  info.col_in_data = col;
  STR_INFO str;
  str.model = d.kw;
  str.size = d.order;
  str.param = d.param;
  str.param_type = d.types;
  auto dim = std::make_unique<Dimension>();
  dim->fresh(info, str);
  return dim.release();
}

struct SecSpec {
  std::string name;
  int size;
  double scale;
  std::string model;
  std::vector<double> param;
  std::vector<std::string> types;
  std::vector<DimSpec> dims;
};

STR_INFO section_info(const SecSpec& s) {
  STR_INFO info;
  info.model = s.model;
  info.size = s.size;
  info.scale = s.scale;
  info.param = s.param;
  info.param_type = s.types;
  return info;
}

Section* section(const SecSpec& s) {
  std::vector<Dimension*> dims;
  for (size_t k = 0; k < s.dims.size(); k++) dims.push_back(dimension(s.dims[k], static_cast<int>(k)));
  auto sec = std::make_unique<Section>();
  sec->fresh(section_info(s), dims, s.name);
  return sec.release();
}

std::unique_ptr<Residual> residual(const std::vector<SecSpec>& specs, const std::string& cond = "Site") {
  auto r = std::make_unique<Residual>();
  r->cond_factor = cond;
  for (const SecSpec& s : specs) r->sections.push_back(section(s));
  return r;
}

// Three sections with 2, 1 and 3 dimensions, the first and last scaled.
const DimSpec kRow{"Row", "ar1v", 3, {0.5, 2.0}, {"R", "V"}, "2 * 0.5^abs(outer(1:3, 1:3, '-'))"};
const DimSpec kCol{"Col", "idv", 4, {1.5}, {"V"}, "diag(1.5, 4)"};
const DimSpec kPlot{"Plot", "corh", 4, {0.3, 1, 2, 3, 4}, {"R", "V", "V", "V", "V"},
                    "{R <- matrix(0.3, 4, 4); diag(R) <- 1; D <- diag(sqrt(1:4)); D %*% R %*% D}"};
const DimSpec kA{"A", "idh", 2, {2.0, 0.5}, {"V", "V"}, "diag(c(2, 0.5))"};
const DimSpec kB{"B", "ar1", 3, {-0.4}, {"R"}, "(-0.4)^abs(outer(1:3, 1:3, '-'))"};
const DimSpec kC{"C", "us", 2, {2.0, 0.6, 1.5}, {"V", "V", "V"}, "matrix(c(2, 0.6, 0.6, 1.5), 2)"};

const std::vector<SecSpec> kThree = {
    {"S0", 12, 2.0, "idv", {2.0}, {"V"}, {kRow, kCol}},
    {"S1", 4, 1.0, "id", {}, {}, {kPlot}},
    {"S2", 12, 0.5, "corv", {0.2, 3.0}, {"R", "V"}, {kA, kB, kC}},
};

class ResidualTest : public ::testing::Test {
protected:
  void SetUp() override {
    saved = VREG.registry;
    VREG.init();
  }
  void TearDown() override {
    VREG.registry = saved;
    r_release_all();
  }

private:
  std::map<std::string, std::function<VMtx<double>*()>> saved;
};

// The dense inverse residual matrix in R: block diagonal over the sections,
// each block solve(scale * kronecker of its dimension matrices).
std::vector<std::vector<double>> dense_inverse(const std::vector<SecSpec>& specs) {
  int n = 0;
  for (const SecSpec& s : specs) n += s.size;
  std::string code = "local({W <- matrix(0, " + std::to_string(n) + ", " + std::to_string(n) + "); off <- 0";
  for (const SecSpec& s : specs) {
    std::string k = "matrix(1, 1, 1)";
    for (const DimSpec& d : s.dims) k = "kronecker(" + k + ", " + d.r_code + ")";
    code += "; B <- solve(" + std::to_string(s.scale) + " * " + k + "); m <- nrow(B)"
            "; W[off + 1:m, off + 1:m] <- B; off <- off + m";
  }
  SEXP w = r_eval(code + "; W})");
  std::vector<std::vector<double>> g(n, std::vector<double>(n));
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) g[i][j] = REAL(w)[i + static_cast<size_t>(j) * n];
  return g;
}

// Every global row of the residual against want. A row replaces whatever the
// caller's vector held, lists ascending indices inside its own section's block
// only, and matches want over all columns (entries below 1e-8 may be left out).
void expect_rows(Residual& r, const std::vector<std::vector<double>>& want) {
  const int n = static_cast<int>(want.size());
  int global = 0;
  for (int s = 0; s < static_cast<int>(r.sections.size()); s++) {
    const int first = global, size = r.get_s_size(s);
    for (int i = 0; i < size; i++, global++) {
      const std::string what = "section " + std::to_string(s) + " row " + std::to_string(i);
      Vsp<double> out(3);
      out.idx = {99, 1};
      out.val = {99.0, 5.0};
      r.getSparseInvRow(s, i, out);
      ASSERT_EQ(out.idx.size(), out.val.size()) << what;
      std::vector<double> got(n, 0.0);
      for (size_t k = 0; k < out.idx.size(); k++) {
        const int j = out.idx[k];
        ASSERT_TRUE(j >= first && j < first + size) << what << ": index " << j << " outside its block";
        if (k > 0) {
          EXPECT_LT(out.idx[k - 1], j) << what << ": indices not ascending";
        }
        got[j] = out.val[k];
      }
      for (int j = 0; j < n; j++) {
        if (got[j] == 0.0 && std::fabs(want[global][j]) < 1e-8) continue;
        EXPECT_NEAR(got[j], want[global][j], 1e-9 * (1.0 + std::fabs(want[global][j]))) << what << " column " << j;
      }
    }
  }
  EXPECT_EQ(global, n);
}
}  // namespace

TEST_F(ResidualTest, DimensionsAndSectionsTakeTheirMembersFromTheRecords) {
  std::unique_ptr<Dimension> d(dimension(kRow, 7));
  EXPECT_EQ(d->name, "Row");
  EXPECT_EQ(d->base_name, "Row");
  EXPECT_EQ(d->model, "ar1v");
  EXPECT_EQ(d->levels_in_data, 3);
  EXPECT_EQ(d->levels_in_factor, 4);
  EXPECT_EQ(d->col_in_data, 7);
  ASSERT_NE(d->vm, nullptr);
  EXPECT_EQ(d->vm->name, "ar1v");
  EXPECT_EQ(d->vm->size, 3);
  EXPECT_EQ(d->vm->param, (std::vector<double>{0.5, 2.0}));
  EXPECT_EQ(d->vm->param_type, (std::vector<std::string>{"R", "V"}));

  // The model comes from the structure record, the printed keyword from the
  // factor record's constructor.
  FAC_INFO info;
  info.name = "Blk";
  info.base_name = "blk_col";
  info.constructor = "ar1";
  info.model = "us";
  STR_INFO str;
  str.model = "idv";
  str.size = 2;
  str.param = {3.0};
  str.param_type = {"V"};
  Dimension e;
  EXPECT_EQ(e.fresh(info, str), &e);
  EXPECT_EQ(e.base_name, "blk_col");
  EXPECT_EQ(e.model, "ar1");
  EXPECT_EQ(e.vm->name, "idv");

  std::unique_ptr<Section> s(section(kThree[2]));
  EXPECT_EQ(s->name, "S2");
  EXPECT_EQ(s->size, 12);
  EXPECT_EQ(s->scale, 0.5);
  EXPECT_EQ(s->model, "corv");
  ASSERT_NE(s->section_vm, nullptr);
  EXPECT_EQ(s->section_vm->name, "corv");
  EXPECT_EQ(s->section_vm->size, 12);
  EXPECT_EQ(s->section_vm->param, (std::vector<double>{0.2, 3.0}));
  ASSERT_EQ(s->dims.size(), 3u);
  const std::vector<VMtx<double>*> models = s->get_sectionR();
  ASSERT_EQ(models.size(), 3u);
  const char* names[] = {"A", "B", "C"};
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(s->dims[k]->name, names[k]);
    EXPECT_EQ(models[k], s->dims[k]->vm);
  }
}

// Sections with different dimension counts and scales, the later ones
// shifted by the sizes before them.
TEST_F(ResidualTest, InverseRowsMatchTheDenseBlockDiagonalInverse) {
  std::unique_ptr<Residual> r = residual(kThree);
  const auto want = dense_inverse(kThree);
  expect_rows(*r, want);

  // The section's own model takes no part in the rows.
  std::vector<SecSpec> plain = kThree;
  for (SecSpec& s : plain) {
    s.model = "id";
    s.param.clear();
    s.types.clear();
  }
  expect_rows(*residual(plain), want);

  // Single sections, each alone, keep their indices from 0.
  for (const SecSpec& s : kThree) expect_rows(*residual({s}), dense_inverse({s}));
}

TEST_F(ResidualTest, SectionSizesAndDimensionCounts) {
  std::unique_ptr<Residual> r = residual(kThree);
  const int dims[] = {2, 1, 3}, sizes[] = {12, 4, 12};
  for (int s = 0; s < 3; s++) {
    EXPECT_EQ(r->get_s_dim(s), dims[s]) << s;
    EXPECT_EQ(r->get_s_size(s), sizes[s]) << s;
  }
}

TEST_F(ResidualTest, PrintOutListsSectionsDimensionsModelsAndRows) {
  const DimSpec row{"Row", "idv", 2, {4.0}, {"V"}, ""};
  const DimSpec col{"Col", "ar1", 2, {0.5}, {"R"}, ""};
  const DimSpec rep{"Rep", "id", 1, {}, {}, ""};
  std::unique_ptr<Residual> r = residual(
      {{"A", 2, 2.0, "idv", {2.0}, {"V"}, {row}}, {"B", 2, 0.5, "id", {}, {}, {col, rep}}}, "Plot");

  const std::string fmt = "%9.4f";
  // The models print themselves; made the same way, they print the same.
  const auto model_lines = [&](const std::string& kw, int size, const std::vector<double>& p,
                               const std::vector<std::string>& t) {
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
      "    Col in data: 0\n"
      "    Variance model idv:\n" +
      model_lines("idv", 2, {4.0}, {"V"}) +
      "  Section name: B\n"
      "  Section has 2 dimensions\n"
      "  Size: 2\n"
      "  Scale factor 0.500000\n"
      "  Section model: id\n" +
      model_lines("id", 2, {}, {}) +
      "  Dimension 0:\n"
      "    Factor name: Col\n"
      "    Base name: Col\n"
      "    Levels in factor 3\n"
      "    Levels in data: 2\n"
      "    Col in data: 0\n"
      "    Variance model ar1:\n" +
      model_lines("ar1", 2, {0.5}, {"R"}) +
      "  Dimension 1:\n"
      "    Factor name: Rep\n"
      "    Base name: Rep\n"
      "    Levels in factor 2\n"
      "    Levels in data: 1\n"
      "    Col in data: 1\n"
      "    Variance model id:\n" +
      model_lines("id", 1, {}, {}) +
      // diag(4)^-1 / 2, then [[1, .5], [.5, 1]]^-1 / 0.5 shifted by 2.
      "Sparse vector with 1 elements\n"
      "    0  0.125\n"
      "Sparse vector with 1 elements\n"
      "    1  0.125\n"
      "Sparse vector with 2 elements\n"
      "    2  2.667\n"
      "    3 -1.333\n"
      "Sparse vector with 2 elements\n"
      "    2 -1.333\n"
      "    3  2.667\n";
  EXPECT_EQ(printed([&] { r->print(fmt); }), want);

  EXPECT_EQ(printed([] {
              Residual empty;
              empty.cond_factor = "none";
              empty.print("%f");
            }),
            "RESIDUAL STRUCTURE\nConditioning factor: none\nResidual has 0 sections\n");
}

// A failed completion ends the call; what was taken over and made so far is
// released with the object (the leak checker watches).
TEST_F(ResidualTest, FailedCompletionEndsTheCallAndReleasesEverything) {
  DimSpec unknown = kRow;
  unknown.kw = "ar2";
  DimSpec singular = kCol;
  singular.param = {0.0};
  EXPECT_EQ(error_of([&] { delete dimension(unknown); }),
            "Residual dimension Row: Variance model ar2 is not known" ZK_KNOWN_MODELS);
  EXPECT_EQ(error_of([&] { delete dimension(singular); }),
            "Residual dimension Col: idv: variance parameter 1 is zero, so the variance matrix is singular\n");

  struct Case {
    std::string model;
    std::vector<double> param;
    const char* want;
  };
  const Case cases[] = {
      {"AR1", {}, "Residual section S: Variance model AR1 is not known" ZK_KNOWN_MODELS},
      {"", {}, "Residual section S: Variance model  is not known" ZK_KNOWN_MODELS},
      {"idv", {0.0}, "Residual section S: idv: variance parameter 1 is zero, so the variance matrix is singular\n"},
  };
  for (const Case& c : cases) {
    std::vector<Dimension*> dims = {dimension(kRow), dimension(kCol)};
    Section sec;
    STR_INFO info;
    info.model = c.model;
    info.size = 12;
    info.param = c.param;
    info.param_type = std::vector<std::string>(c.param.size(), "V");
    EXPECT_EQ(error_of([&] { sec.fresh(info, dims, "S"); }), c.want);
    EXPECT_EQ(sec.dims.size(), 2u) << "the dimensions were taken over";
  }
}

// Rows are asked for by the design search; a section whose dimensions do not
// span exactly its rows would put entries into the next section's block, or
// past the matrix, so it ends the call, as do indices outside the residual
// and scales that leave no inverse.
TEST_F(ResidualTest, RowsThatCannotBeFormedEndTheCall) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    SecSpec sec;
    int row;
    const char* want;
  };
  const Case cases[] = {
      {{"Wide", 10, 1.0, "id", {}, {}, {kRow, kCol}}, 0, "Residual section Wide: its dimensions give 12 rows, its size is 10\n"},
      {{"Tall", 14, 1.0, "id", {}, {}, {kRow, kCol}}, 0, "Residual section Tall: its dimensions give 12 rows, its size is 14\n"},
      {{"Bare", 1, 1.0, "id", {}, {}, {}}, 0, "Residual section Bare has no dimensions\n"},
      {{"S", 4, 1.0, "id", {}, {}, {kPlot}}, -1, "Residual section S: row -1 outside its 4 rows\n"},
      {{"S", 4, 1.0, "id", {}, {}, {kPlot}}, 4, "Residual section S: row 4 outside its 4 rows\n"},
      {{"Z", 4, 0.0, "id", {}, {}, {kPlot}}, 0, "Residual section Z: scale factor 0 has no inverse\n"},
      {{"N", 4, nan, "id", {}, {}, {kPlot}}, 0, "Residual section N: scale factor nan has no inverse\n"},
      {{"I", 4, inf, "id", {}, {}, {kPlot}}, 0, "Residual section I: scale factor inf has no inverse\n"},
  };
  for (const Case& c : cases) {
    // Behind a well-formed section, so the shifted numbering is reached too.
    std::unique_ptr<Residual> r = residual({kThree[1], c.sec});
    Vsp<double> out;
    EXPECT_EQ(error_of([&] { r->getSparseInvRow(1, c.row, out); }), c.want);
    // The print-out asks for the rows 0 to size - 1 of every section.
    const std::string print_error = error_of([&] {
      console_capture_begin();
      try {
        r->print("%f");
      } catch (...) {
        console_capture_end();
        throw;
      }
      console_capture_end();
    });
    EXPECT_EQ(print_error, c.row == 0 ? c.want : "") << c.want;
  }

  std::unique_ptr<Residual> r = residual(kThree);
  Residual empty;
  Vsp<double> out;
  const std::pair<std::function<void()>, const char*> lookups[] = {
      {[&] { r->get_s_size(3); }, "Residual section 3 not in the residual's 3 sections\n"},
      {[&] { r->get_s_dim(-1); }, "Residual section -1 not in the residual's 3 sections\n"},
      {[&] { r->getSparseInvRow(3, 0, out); }, "Residual section 3 not in the residual's 3 sections\n"},
      {[&] { empty.get_s_size(0); }, "Residual section 0 not in the residual's 0 sections\n"},
  };
  for (const auto& c : lookups) EXPECT_EQ(error_of(c.first), c.second);
}

// Handed over twice, a section or a dimension is still deleted once (the
// address checker watches).
TEST_F(ResidualTest, EachSectionAndDimensionIsDeletedOnce) {
  auto r = std::make_unique<Residual>();
  Section* s = section(kThree[0]);
  r->sections = {s, s};
  Dimension* d = dimension(kPlot);
  auto sec = std::make_unique<Section>();
  sec->fresh(section_info(kThree[1]), {d, d}, "Twice");
  r->sections.push_back(sec.release());
  EXPECT_EQ(r->get_s_dim(2), 2);
}
