#include "test_support.h"
#include "memory.h"

#include "dsym.h"
#include "embedded_r.h"
#include "known_models.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

extern "C" SEXP zk_data(SEXP r_data, SEXP known, SEXP r_residual, SEXP r_initial, SEXP r_options);

namespace {

// Calls of the whole engine whose sizes a small machine cannot hold. Each
// builds only small R objects; the sizes come from a level count, a
// residual order or a number of units.
const char* kCalls = R"(
  mem_tg <- function(x, codes) structure(as.numeric(x), Tgamma = codes)
  mem_vars <- function(obj, lvls)
    list(Fun = "id", Obj = obj, FacNam = obj, Call = obj, Lvls = lvls, Argv = character(0))
  mem_formula <- function(vars, labels, intercept = 0L)
    list(Vars = vars, Terms.obj = structure(1, term.labels = labels, intercept = intercept))
  mem_data <- function(n, trt_levels = 4L) {
    d <- data.frame(..resolve = rep(1L, n), Trt = rep_len(1:4, n), Plot = seq_len(n))
    attr(d, "keep") <- 1L; attr(d, "rkeep") <- 1L
    attr(d, "model.terms") <- list(fixed = mem_formula(list(), character(0), 1L),
                                   permuteL = mem_formula(list(Trt = mem_vars("Trt", seq_len(trt_levels))), "Trt"))
    d
  }
  mem_residual <- function(n, model = "idv", initial = mem_tg(1, "V"))
    structure(list(Field = list(list(size = n, initial = initial, model = model),
                                list(facnam = "Plot", model = "idv", uniq = seq_len(n), levels = seq_len(n),
                                     initial = mem_tg(1, "V")))),
              conditioning.factor = "")
  mem_options <- list(maxit = 0L, random.start = 0L, time = 0L, criterion = "avalue", search = "random",
                      trace = 0L, verbose = 0L, debug = 0L, P = 0.5, tabuIntensity = 1, tabuStop = 10L,
                      tabuTime = 5L, tol = -1, MPmethod = "evd", BATCH = 1L, search.threads = 1L,
                      update4 = 0L, design = 0L, localSearch = 10L)
)";

struct Call {
  SEXP data, residual;
};

SEXP run_call(void* p) {
  const Call* c = static_cast<const Call*>(p);
  return zk_data(c->data, r_eval("list()"), c->residual, r_eval("list()"), r_eval("mem_options"));
}

class MemoryTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { r_eval(kCalls); }
  void TearDown() override {
    set_memory_limit(0);
    r_release_all();
  }
  static std::string error_of_call(const std::string& data, const std::string& residual) {
    Call c{r_eval(data), r_eval(residual)};
    return r_error_of(run_call, &c);
  }
};

}  // namespace

// What the process can get: never more than the machine holds, and a
// request beyond it stops with both figures.
TEST_F(MemoryTest, RequestBeyondAvailableMemoryStops) {
  const double machine = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
  const double have = available_memory();
  EXPECT_GT(have, 0);
  EXPECT_LE(have, machine);
  EXPECT_EQ(error_of([&] { require_memory(1e6, "Little"); }), "");
  const std::string more = error_of([&] { require_memory(machine * 1.5, "More"); });
  EXPECT_EQ(more.rfind(zk_format("More needs %.3g GB of memory; the process can get ", machine * 1.5e-9), 0), 0u)
      << more;

  set_memory_limit(8e9);
  EXPECT_EQ(available_memory(), 8e9);
  EXPECT_EQ(error_of([&] { require_memory(8e9, "x"); }), "");
  EXPECT_EQ(error_of([&] { require_memory(8.5e9, "A request"); }),
            "A request needs 8.5 GB of memory; the process can get 8 GB\n");
  // Products of two large orders do not wrap.
  EXPECT_EQ(error_of([&] { require_memory(2147483647.0 * 2147483647.0 * 8, "Huge"); }),
            "Huge needs 3.69e+10 GB of memory; the process can get 8 GB\n");
  set_memory_limit(0);
  EXPECT_LE(available_memory(), machine);
}

// Address space reserved but mostly untouched (a library's buffers, threads'
// stacks) counts against an address-space limit, not against the memory the
// system has left: a reserve beyond the machine passes where no limit is
// set, and under a limit the reserve and the request together must fit.
TEST_F(MemoryTest, ReserveCountsAgainstTheAddressSpaceOnly) {
  const double machine = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &rl), 0);
  if (rl.rlim_cur == RLIM_INFINITY) {
    EXPECT_EQ(error_of([&] { require_memory(20e6, 2 * machine, "Reserved"); }), "");
    EXPECT_NE(error_of([&] { require_memory(2 * machine, 0, "Touched"); }), "");
  }
  // A child process under a limit of its address space plus 100 MB: exit
  // status 1 + (request refused) + 2 * (request with a reserve refused).
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::ifstream in("/proc/self/status");
    std::string key;
    double kb = -1;
    while (in >> key)
      if (key == "VmSize:") {
        in >> kb;
        break;
      }
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(kb * 1024 + 100e6);
    if (kb < 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(0);
    const bool plain = !error_of([] { require_memory(50e6, 0, "Plain"); }).empty();
    const bool reserved = !error_of([] { require_memory(50e6, 80e6, "Reserved"); }).empty();
    _exit(1 + (plain ? 1 : 0) + (reserved ? 2 : 0));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);  // the request alone fits; with its reserve it does not
}

// Matrices of the variance models stop before their storage is taken.
TEST_F(MemoryTest, StructureOrdersAreChecked) {
  set_memory_limit(8e9);
  EXPECT_EQ(error_of([] { Dsym<double> d(100000); }),
            "A dense symmetric matrix of order 100000 needs 40 GB of memory; the process can get 8 GB\n");
  EXPECT_EQ(error_of([] { Dsym<int> d(100000); }),
            "A dense symmetric matrix of order 100000 needs 20 GB of memory; the process can get 8 GB\n");
  std::vector<int> rows{1}, cols{1};
  std::vector<double> vals{1};
  EXPECT_EQ(error_of([&] { schur_lower(2 * 50000, 50000, rows, cols, vals); }),
            "tvrk: the Schur complement of order 50000 needs 20 GB of memory; the process can get 8 GB\n");
}

// Requests of a whole call that used to reach the operating system
// unchecked: a residual structure of order 2^31 - 1 (refused on its rows
// before its matrix is made), 40,000 and 100,000 units (S alone is 12.8 and
// 80 GB, and its index would not fit 32 bits), and 18,000 W1 columns (C and
// its inverse): each refused on what the whole call would hold, before the
// first large array.
TEST_F(MemoryTest, WholeCallsStopBeforeTheirLargeMatrices) {
  struct Case {
    const char* what;
    const char* data;
    const char* residual;
    double limit;
    const char* message;
  };
  const Case cases[] = {
      {"residual of order 2^31 - 1", "mem_data(12)",
       "mem_residual(2147483647L, 'ar1v', mem_tg(c(0.5, 1), c('R', 'V')))", 8e9,
       "Rows in R do not match rows in data: the residual sections have at least 2147483647 rows, the data 12\n"},
      {"40,000 units", "mem_data(40000)", "mem_residual(40000L)", 8e9,
       "The design search over 40000 units with 4 effects (S 12.8 GB, the legal-interchange table 3.2 GB, the "
       "BLAS's buffers 0.134 GB) needs 16.1 GB of memory; the process can get 8 GB\n"},
      {"100,000 units", "mem_data(100000)", "mem_residual(100000L)", 16e9,
       "The Schur complement S of order 100000: size 10000000000 does not fit a 32-bit index\n"},
      {"18,000 W1 columns", "mem_data(12, 18000L)", "mem_residual(12L)", 4e9,
       "The design search over 12 units with 18000 effects (C and its inverse 5.18 GB, the decomposition 13 GB, "
       "the BLAS's buffers 0.134 GB) needs 18.3 GB of memory; the process can get 4 GB\n"},
      {"the Moore-Penrose inverse's scratch", "mem_data(12, 3000L)", "mem_residual(12L)", 0.2e9,
       "The design search over 12 units with 3000 effects (C and its inverse 0.147 GB, the decomposition 0.365 GB, "
       "the BLAS's buffers 0.134 GB) needs 0.648 GB of memory; the process can get 0.2 GB\n"},
  };
  // One thread: no team's stacks among the parts.
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  for (const Case& c : cases) {
    set_memory_limit(c.limit);
    EXPECT_EQ(error_of_call(c.data, c.residual), c.message) << c.what;
  }
  omp_set_num_threads(threads);
}

// Large-array storage: blocks from 2 MB on start on a 2 MB boundary (where a
// huge page can back them), smaller ones come from malloc; both hold what is
// written, and a size whose rounding up would wrap is refused, not granted short.
TEST(LargeAllocation, AlignmentContentsAndRefusal) {
  const size_t huge = size_t{2} << 20;
  for (const size_t bytes : {size_t{0}, size_t{24}, huge - 8, huge, 5 * huge + 24}) {
    SCOPED_TRACE(bytes);
    large_vector<double> v(bytes / sizeof(double), 1.5);
    if (bytes >= huge) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % huge, 0u);
    }
    for (size_t i = 0; i < v.size(); i += 4099) EXPECT_EQ(v[i], 1.5);
    large_vector<double> copy = v;
    EXPECT_TRUE(std::equal(v.begin(), v.end(), copy.begin()));
  }
  EXPECT_THROW(large_allocate(static_cast<size_t>(-1)), std::bad_alloc);
}

// A limit set on an ancestor cgroup (a container's, a user slice's) binds the
// process as much as its own: the room is the least over the path to the root.
TEST(CgroupRoom, TheLeastRoomOnThePathToTheRoot) {
  char tmpl[] = "/tmp/zk_cgroupXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  auto put = [](const std::string& dir, const char* file, const char* text) {
    std::string cmd = "mkdir -p '" + dir + "' && printf '%s\\n' '" + text + "' > '" + dir + "/" + file + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  };
  put(root, "memory.max", "max");
  put(root + "/slice", "memory.max", "1000");
  put(root + "/slice", "memory.current", "400");
  put(root + "/slice/job", "memory.max", "5000");
  put(root + "/slice/job", "memory.current", "100");
  put(root + "/open/job", "memory.max", "max");
  put(root + "/full", "memory.max", "300");
  put(root + "/full", "memory.current", "900");
  struct Case {
    const char* path;
    double room;
  };
  const Case cases[] = {
      {"/slice/job", 600.0},  // the parent's limit binds
      {"/slice", 600.0},
      {"", -1.0},             // the root without a limit
      {"/open/job", -1.0},    // no limit anywhere on the path
      {"/gone/away", -1.0},   // a path the mount does not show
      {"/full", 1.0},         // over its limit: none left, yet a figure
  };
  for (const Case& c : cases)
    EXPECT_EQ(cgroup_tree_room(root, c.path, "memory.max", "memory.current", 1e300), c.room) << c.path;
  // cgroup v1 reports "no limit" as a huge number.
  put(root + "/v1", "memory.limit_in_bytes", "9223372036854771712");
  put(root + "/v1/job", "memory.limit_in_bytes", "2000");
  put(root + "/v1/job", "memory.usage_in_bytes", "500");
  EXPECT_EQ(cgroup_tree_room(root, "/v1/job", "memory.limit_in_bytes", "memory.usage_in_bytes", 1e18), 1500.0);
  EXPECT_EQ(cgroup_tree_room(root, "/v1", "memory.limit_in_bytes", "memory.usage_in_bytes", 1e18), -1.0);
  std::system(("rm -rf '" + root + "'").c_str());
}
