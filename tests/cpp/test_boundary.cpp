#include "boundary.h"
#include "embedded_r.h"
#include "rguard.h"
#include "zkerror.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <vector>

namespace {
int live_objects = 0;
struct Tracked {
  Tracked() { live_objects++; }
  ~Tracked() { live_objects--; }
};

SEXP raises_engine_error(void*) {
  return zk_boundary([]() -> SEXP {
    Tracked t;
    std::vector<double> big(1000);
    zk_stop("Criterion must be %s or %s\n", "avalue", "pev");
  });
}

SEXP raises_bad_alloc(void*) {
  return zk_boundary([]() -> SEXP {
    Tracked t;
    throw std::bad_alloc();
  });
}

SEXP raises_r_error(void*) {
  return zk_boundary([]() -> SEXP {
    Tracked t;
    SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), Rf_mkString("from R")));
    r_guard([&] { return Rf_eval(call, R_GlobalEnv); });
    UNPROTECT(1);
    return R_NilValue;
  });
}

SEXP succeeds(void*) {
  return zk_boundary([]() -> SEXP {
    Tracked t;
    return Rf_ScalarInteger(7);
  });
}
}  // namespace

TEST(Boundary, EngineErrorReachesRWithExactTextAfterCleanup) {
  for (int i = 0; i < 50; i++) {  // repeated failures must leak nothing (leak checker build)
    EXPECT_EQ(r_error_of(raises_engine_error, nullptr), "Criterion must be avalue or pev\n");
    EXPECT_EQ(live_objects, 0);
  }
}

TEST(Boundary, OutOfMemoryAndRErrors) {
  EXPECT_EQ(r_error_of(raises_bad_alloc, nullptr), "zelk: out of memory\n");
  EXPECT_EQ(live_objects, 0);
  EXPECT_EQ(r_error_of(raises_r_error, nullptr), "from R");
  EXPECT_EQ(live_objects, 0);
  EXPECT_EQ(r_error_of(succeeds, nullptr), "");
  EXPECT_EQ(live_objects, 0);
}

TEST(Boundary, UserTextIsNeverAFormat) {
  try {
    zk_stop("Unrecognised MPmethod: %s\n", "%s%n%d");
  } catch (const ZkError& e) {
    EXPECT_STREQ(e.what(), "Unrecognised MPmethod: %s%n%d\n");
  }
}

TEST(Guard, PassesResultThrough) {
  SEXP call = PROTECT(Rf_lang2(Rf_install("sqrt"), Rf_ScalarReal(16.0)));
  SEXP v = r_guard([&] { return Rf_eval(call, R_GlobalEnv); });
  EXPECT_EQ(REAL(v)[0], 4.0);
  UNPROTECT(1);
}
