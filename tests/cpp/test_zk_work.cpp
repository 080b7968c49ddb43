/*
 * Tests the zk_work driver on a six-unit data set whose treatment T is searched. Each case builds
 * a fresh Driver, changes its residual, options or formulas, then runs zk_work with the console
 * captured. It checks the error text, the printed output and the state of the model. The residual
 * tests show that the residual is checked after the designs are built. Another test shows which
 * print-outs appear at each verbose and debug level. The last shows that an empty permuteL is
 * refused before any work starts.
 */
#include "test_support.h"
#include "zk_work.h"

#include "console.h"
#include "embedded_r.h"
#include "formula_builder.h"
#include "members.h"
#include "model.h"
#include "registrar.h"
#include "residual.h"
#include "zkerror.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

// Six units in 2 rows x 3 columns; treatment T (3 levels) is searched.
const char* kData = R"(
  d <- data.frame(..resolve = rep(1L, 6), T = c(1L, 2L, 3L, 1L, 2L, 3L), row = rep(1:2, each = 3L),
                  col = rep(1:3, 2))
  attr(d, 'keep') <- 1L; attr(d, 'rkeep') <- 1L
  d
)";

FAC_INFO intercept() {
  FAC_INFO f;
  f.name = f.base_name = f.constructor = "(Intercept)";
  f.model = "id";
  f.levels_in_factor = 1;
  f.col_in_data = -1;
  return f;
}

// A residual section of `size` rows with one idv dimension per entry of
// `orders`.
Section* section(const std::string& name, int size, const std::vector<int>& orders) {
  // Each idv dimension is built in a unique_ptr and then released into dims, so the Section gets
  // raw pointers; the finished Section is released as well, for the caller's Residual to hold.
  std::vector<Dimension*> dims;
  for (size_t k = 0; k < orders.size(); k++) {
    FAC_INFO info;
    info.name = info.base_name = name + "_d" + std::to_string(k);
    info.constructor = "idv";
    info.levels_in_data = info.levels_in_factor = orders[k];
    STR_INFO str;
    str.model = "idv";
    str.size = orders[k];
    str.param = {1.0};
    str.param_type = {"V"};
    auto d = std::make_unique<Dimension>();
    d->fresh(info, str);
    dims.push_back(d.release());
  }
  STR_INFO info;
  info.model = "id";
  info.size = size;
  auto s = std::make_unique<Section>();
  s->fresh(info, dims, name);
  return s.release();
}

struct Driver {
  SEXP df;
  DATA data;
  Formula fixed, mixed, permuteL, permuteR, swap, hidden;
  Residual residual;
  OPTIONS options;
  Model model;

  // Only permuteL (T with 3 levels) and fixed (the intercept) get terms here; mixed, permuteR,
  // swap, hidden and residual start empty for each test to fill.
  Driver() {
    df = r_eval(kData);
    data.init(df);
    add_term(permuteL, "T", {id_factor(data, "T", 3)});
    add_term(fixed, "(Intercept)", {intercept()});
  }
  // Runs the driver; returns the error text ("" when none) and the console.
  std::string go(std::string* console = nullptr) {
    std::string err;
    console_capture_begin();
    // The catch sits inside the capture, so the console is collected and the capture closed even
    // when zk_work raises a ZkError.
    try {
      zk_work(fixed, mixed, permuteL, permuteR, swap, hidden, residual, data, options, model);
    } catch (const ZkError& e) {
      err = e.what();
    }
    std::string out = console_capture_end();
    if (console) *console = out;
    return err;
  }
};

// Time stamps (ctime text) become "<T>\n".
std::string stamps_out(const std::string& s) {
  // Matches a ctime-style stamp: weekday, month, a day padded with a space, hh:mm:ss, a four-digit
  // year and the trailing newline, so timed labels compare exactly.
  static const std::regex ts("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n");
  return std::regex_replace(s, ts, "<T>\n");
}

class ZkWorkTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The registry is saved and re-initialised here and restored in TearDown, so registrations
    // made by one test never reach the next.
    saved = VREG.registry;
    VREG.init();
  }
  void TearDown() override {
    VREG.registry = saved;
    r_release_all();
  }
  std::map<std::string, std::function<VMtx<double>*()>> saved;
};

}  // namespace

TEST_F(ZkWorkTest, ResidualChecksAfterTheDesigns) {
  const std::string dims = "Inconsistent number of dimensions in residual\n";
  // The sizes say which way they miss.
  auto rows = [](long long r) {
    return zk_format("Rows in R do not match rows in data: the residual sections have %lld rows, the data 6\n", r);
  };
  struct Case {
    const char* what;
    std::function<void(Residual&)> build;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one section one row short", [](Residual& r) { r.sections.push_back(section("a", 5, {5})); }, rows(5)},
      {"one section one row over", [](Residual& r) { r.sections.push_back(section("a", 7, {7})); }, rows(7)},
      {"no sections", [](Residual&) {}, rows(0)},
      {"second section with one dimension more",
       [](Residual& r) {
         r.sections.push_back(section("a", 3, {3}));
         r.sections.push_back(section("b", 3, {3, 1}));
       },
       dims},
      {"third section differs, sizes also wrong",
       [](Residual& r) {
         r.sections.push_back(section("a", 2, {2, 1}));
         r.sections.push_back(section("b", 2, {1, 2}));
         r.sections.push_back(section("c", 1, {1}));
       },
       dims},
      {"sizes whose 32-bit sum wraps to the row count",
       [](Residual& r) {
         for (int k = 0; k < 3; k++) r.sections.push_back(section("s" + std::to_string(k), 2, {2}));
         // 2147483647 + 2147483647 + 8 = 4294967302 = 2^32 + 6; a 32-bit sum would wrap to 6 and
         // match the data, so the expected message carries the full 64-bit total.
         r.sections[0]->size = INT_MAX;
         r.sections[1]->size = INT_MAX;
         r.sections[2]->size = 8;  // INT_MAX + INT_MAX + 8 = 2^32 + 6
       },
       rows(4294967302LL)},
  };
  for (const Case& c : cases) {
    // A new Driver for each case keeps one case's residual and model from leaking into the next.
    Driver run;
    c.build(run.residual);
    EXPECT_EQ(run.go(), c.error) << c.what;
    // Raised after the designs were built: W1 holds the 3 treatment columns.
    EXPECT_EQ(run.model.W1.ncol, 3) << c.what;
    // perm is the identity over the six units, so the permutation was set up before the residual
    // check failed.
    EXPECT_EQ(run.model.perm, (std::vector<int>{0, 1, 2, 3, 4, 5})) << c.what;
  }
}

TEST_F(ZkWorkTest, ProgressLabelsAndPrintOutsByVerboseAndDebug) {
  // The same set-up steps run on their own give the print-outs the driver
  // must show between its labels.
  Driver ref;
  // ref runs the same set-up steps outside the driver only to record the text each step prints.
  ref.model.perm_init(ref.data);
  ref.model.swap_blocks(ref.swap, ref.data);
  const std::string table = printed([&] { ref.model.legal_swaps.print(" %d"); });
  const std::string zkw_debug = printed([&] {
    // A separate Model takes the debug zkW call, so ref.model gets its designs only once, from the
    // non-debug call below.
    Model m;
    m.zkW(ref.fixed, ref.mixed, ref.permuteL, ref.permuteR, ref.hidden, ref.data, 1);
  });
  const std::string designs = printed([&] {
    ref.model.zkW(ref.fixed, ref.mixed, ref.permuteL, ref.permuteR, ref.hidden, ref.data, 0);
    ref.model.W1.print("%2.0lf");
    ref.model.W2.print("%2.0lf");
  });
  // The print-outs must not be empty, or the cases below could not tell the debug levels apart.
  ASSERT_NE(table, "");
  ASSERT_NE(zkw_debug, "");
  ASSERT_NE(designs, "");

  const std::string swaps = "Done swap blocks: <T>\n";
  const std::string zkw = "Done design matrix (zkW): <T>\n";
  struct Case {
    int verbose, debug;
    std::string want;
  };
  // Debug 2 adds the legal-swap table and debug 3 adds the design matrices, while debug 4 prints
  // the same as debug 1, so these extras are tied to exact levels and not to thresholds.
  const std::vector<Case> cases = {
      {0, 0, ""},
      {1, 0, swaps + zkw},
      {0, 1, swaps + zkw_debug + zkw},
      {0, 2, "Legal swaps:\n" + table + swaps + zkw_debug + zkw},
      {1, 3, swaps + zkw_debug + zkw + designs},
      {0, 4, swaps + zkw_debug + zkw},
  };
  for (const Case& c : cases) {
    Driver run;
    run.residual.sections.push_back(section("a", 5, {5}));  // stops the run after the designs
    run.options.verbose = c.verbose;
    run.options.debug = c.debug;
    std::string out;
    EXPECT_EQ(run.go(&out), "Rows in R do not match rows in data: the residual sections have 5 rows, the data 6\n");
    EXPECT_EQ(stamps_out(out), c.want) << "verbose " << c.verbose << " debug " << c.debug;
  }
}

TEST_F(ZkWorkTest, EmptyPermuteLIsRefusedBeforeAnyWork) {
  Driver run;
  // Deleting and clearing the groups leaves permuteL with no terms; with verbose on, the empty
  // console and empty perm show that nothing ran before the refusal.
  for (Struc_grp* g : run.permuteL.struc_grps) delete g;
  run.permuteL.struc_grps.clear();
  run.options.verbose = 1;
  std::string out;
  EXPECT_EQ(run.go(&out), "The permuteL formula has no terms\n");
  EXPECT_EQ(out, "");
  EXPECT_TRUE(run.model.perm.empty());
}
