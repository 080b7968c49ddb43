/*
 * Tests the engine's .Call boundary the way R would reach it, from inside R's error catcher. Each
 * helper runs a body under zk_boundary that builds a Tracked object and then fails, warns or
 * returns. The tests compare the exact message R receives and check that live_objects is back to
 * 0, so every destructor ran before the error left. Two further tests check that zk_stop copies
 * argument text without treating it as a format, and that r_guard passes a value through.
 */
#include "boundary.h"
#include "embedded_r.h"
#include "rguard.h"
#include "zkerror.h"
#include "zkwarning.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <vector>

namespace {
// Tracked objects still alive; a value above 0 after a call means a destructor was skipped.
int live_objects = 0;
struct Tracked {
  Tracked() { live_objects++; }
  ~Tracked() { live_objects--; }
};

SEXP raises_engine_error(void*) {
  return zk_boundary([]() -> SEXP {
    Tracked t;
    // A heap block beside the Tracked object, so that a leak checker sees it if unwinding skips
    // its release.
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
    // R's stop runs under r_guard; the tests expect exactly "from R", so R's error crosses the
    // boundary unchanged and the lines after this one never run.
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
SEXP warns_and_succeeds(void*) {
  return zk_boundary([]() -> SEXP {
    Tracked t;
    zk_warning("Option \"%s\" is not an option of the engine and is ignored", "seed");
    return Rf_ScalarInteger(7);
  });
}

SEXP warns_and_fails(void*) {
  return zk_boundary([]() -> SEXP {
    Tracked t;
    zk_warning("Term %s is not searched", "Site:Entry");
    zk_stop("Disconnected design of order %d\n", 3);
  });
}
}  // namespace

// Warnings collected during the call reach R after the call's objects are
// gone; under options(warn = 2) the first is the call's error, the session
// goes on, and nothing is left for the next call.
TEST(Boundary, WarningsAfterCleanupAlsoAsErrors) {
  // With warn = 2 each warning becomes an error, and R adds the "(converted from warning)" prefix
  // seen in the expected messages.
  r_eval("options(warn = 2)");
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(r_error_of(warns_and_succeeds, nullptr),
              "(converted from warning) Option \"seed\" is not an option of the engine and is ignored");
    EXPECT_EQ(live_objects, 0);
    // The message expected is the warning's, not the later zk_stop text.
    EXPECT_EQ(r_error_of(warns_and_fails, nullptr), "(converted from warning) Term Site:Entry is not searched");
    EXPECT_EQ(live_objects, 0);
  }
  r_eval("options(warn = 0)");
  // Cleared after warn is restored, so the check below sees only what succeeds leaves behind.
  zk_clear_warnings();
  EXPECT_EQ(r_error_of(succeeds, nullptr), "");
  EXPECT_TRUE(zk_take_warnings().empty());
}

TEST(Boundary, EngineErrorReachesRWithExactTextAfterCleanup) {
  for (int i = 0; i < 50; i++) {  // repeated failures must leak nothing (leak checker build)
    EXPECT_EQ(r_error_of(raises_engine_error, nullptr), "Criterion must be avalue or pev\n");
    EXPECT_EQ(live_objects, 0);
  }
}

TEST(Boundary, OutOfMemoryAndRErrors) {
  // A bad_alloc arrives as this fixed out-of-memory text.
  EXPECT_EQ(r_error_of(raises_bad_alloc, nullptr), "zelk: out of memory\n");
  EXPECT_EQ(live_objects, 0);
  EXPECT_EQ(r_error_of(raises_r_error, nullptr), "from R");
  EXPECT_EQ(live_objects, 0);
  EXPECT_EQ(r_error_of(succeeds, nullptr), "");
  EXPECT_EQ(live_objects, 0);
}

TEST(Boundary, UserTextIsNeverAFormat) {
  try {
    // The "%s%n%d" passed as an argument must come out verbatim, with no conversion applied.
    zk_stop("Unrecognised MPmethod: %s\n", "%s%n%d");
  } catch (const ZkError& e) {
    EXPECT_STREQ(e.what(), "Unrecognised MPmethod: %s%n%d\n");
  }
}

TEST(Guard, PassesResultThrough) {
  // sqrt(16) gives exactly 4.0, so the exact comparison holds.
  SEXP call = PROTECT(Rf_lang2(Rf_install("sqrt"), Rf_ScalarReal(16.0)));
  SEXP v = r_guard([&] { return Rf_eval(call, R_GlobalEnv); });
  EXPECT_EQ(REAL(v)[0], 4.0);
  UNPROTECT(1);
}
