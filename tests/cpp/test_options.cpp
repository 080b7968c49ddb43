/*
 * Checks how zkOptions turns an R list into an OPTIONS record. options_list builds a complete list
 * in the embedded R session and then runs a test's extra R code on it, which can override, add,
 * rename or replace components. error_of runs zkOptions with the console captured and returns the
 * ZkError message, or an empty string when the read succeeds. The tests cover the values read, the
 * thread-count rules with their console lines, the tol range, the message for each malformed
 * component, numbers given as text, integer coercion matched against as.integer, the banner from
 * print_options, range refusals, and warnings for unknown names.
 */
#include "console.h"
#include "embedded_r.h"
#include "zkOptions.h"
#include "zkerror.h"
#include "zkwarning.h"

#include <gtest/gtest.h>
#include <omp.h>

namespace {
// A complete options list; `extra` overrides or adds components.
SEXP options_list(const std::string& extra = "") {
  // maxit is 10.7 so that truncation can be seen, and tabuTimeTol is left out so that its default
  // can be checked; the extra code runs after the list is built, and the final o makes the list
  // the value r_eval returns.
  std::string code =
      "o <- list(maxit = 10.7, random.start = 5L, time = 0, criterion = 'avalue',"
      " search = 'tabu', trace = 0, verbose = 0, debug = 0, P = 0.25,"
      " tabuIntensity = 0.5, tabuStop = 3, tabuTime = 7, tol = -1, MPmethod = 'evd',"
      " BATCH = 2, search.threads = 1, update4 = 40, design = 1, localSearch = 12);";
  return r_eval(code + extra + "\no");
}

// The capture is ended both when ZkError is thrown and when the read succeeds, so console output
// from zkOptions never reaches the test's own output on those paths.
std::string error_of(SEXP list) {
  OPTIONS o;
  try {
    console_capture_begin();
    zkOptions(list, o);
  } catch (const ZkError& e) {
    console_capture_end();
    return e.what();
  }
  console_capture_end();
  return "";
}
}  // namespace

// With verbose 0 and search.threads 1, reading the full list prints nothing.
TEST(Options, ReadsEveryComponent) {
  OPTIONS o;
  console_capture_begin();
  zkOptions(options_list(), o);
  EXPECT_EQ(console_capture_end(), "");
  EXPECT_EQ(o.maxit, 10);  // R's integer coercion truncates
  EXPECT_EQ(o.random_start, 5);
  EXPECT_EQ(o.criterion, "avalue");
  EXPECT_EQ(o.search, "tabu");
  EXPECT_EQ(o.P, 0.25);
  EXPECT_EQ(o.tabuStop, 3);
  EXPECT_EQ(o.tabuTime, 7);
  EXPECT_EQ(o.tabuTimeTol, 0.0);  // no "tabuTimeTol" component
  EXPECT_EQ(o.tol, -1.0);
  EXPECT_EQ(o.MPmethod, "evd");
  EXPECT_EQ(o.BATCH, 2);
  EXPECT_EQ(o.search_threads, 1);
  EXPECT_EQ(o.update4, 40);
  EXPECT_EQ(o.design, 1);
  EXPECT_EQ(o.localSearch, 12);
  // effects is not in the list and reads as an empty string.
  EXPECT_EQ(o.effects, "");

  // Reading again into the same record with tabuTimeTol added replaces the earlier 0.
  zkOptions(options_list("o$tabuTimeTol <- 0.2"), o);
  EXPECT_EQ(o.tabuTimeTol, 0.2);
}

// search.threads 0 resolves to omp_get_max_threads and prints a SEARCH_THREADS line; a count above
// that is cut to it without output; verbose 1 adds an openMP line before the SEARCH_THREADS line.
TEST(Options, ThreadCountRules) {
  const int max = omp_get_max_threads();
  struct Case {
    std::string extra;
    int threads;
    std::string console;
  };
  // For example, on a machine with 8 threads the first case expects o.search_threads = 8 and the
  // console text "SEARCH_THREADS 8\n".
  const Case cases[] = {
      {"o$search.threads <- 0", max, "SEARCH_THREADS " + std::to_string(max) + "\n"},
      {"o$search.threads <- 100000", max, ""},
      {"o$search.threads <- 1", 1, ""},
      {"o$verbose <- 1; o$search.threads <- 0", max,
       "openMP active, " + std::to_string(max) + " cores.\nSEARCH_THREADS " + std::to_string(max) + "\n"},
  };
  for (const auto& c : cases) {
    OPTIONS o;
    console_capture_begin();
    zkOptions(options_list(c.extra), o);
    EXPECT_EQ(console_capture_end(), c.console) << c.extra;
    EXPECT_EQ(o.search_threads, c.threads) << c.extra;
  }
}

// -1 given as an R integer, the lower bound 1e-14 itself, and values just below 1 are all accepted
// and stored unchanged.
TEST(Options, TolIsMinusOneOrAPositiveNumberFrom1e14) {
  for (const auto& c : {std::pair<const char*, double>{"o$tol <- -1L", -1.0},
                                                  {"o$tol <- 1e-14", 1e-14},
                                                  {"o$tol <- 0.5", 0.5},
                                                  {"o$tol <- 0.999", 0.999}}) {
    // The same list is used both for the error check and for the read whose value is compared.
    SEXP list = options_list(c.first);
    ASSERT_EQ(error_of(list), "") << c.first;
    OPTIONS o;
    console_capture_begin();
    zkOptions(list, o);
    console_capture_end();
    EXPECT_EQ(o.tol, c.second) << c.first;
  }
}

// Each message names the component and the kind of fault: absent or zero-length, NA, text that is
// not a number, a non-numeric type, outside the tol range, a wrong type for criterion, out of the
// integer range, more than one value, or a list that is missing or unnamed. NaN for tol is
// reported as NA rather than as out of range.
TEST(Options, BadComponentsNameThemselves) {
  struct Case {
    std::string extra;
    std::string message;
  };
  const Case cases[] = {
      {"o$maxit <- NULL", "Option \"maxit\" is missing or empty\n"},
      {"o$localSearch <- integer(0)", "Option \"localSearch\" is missing or empty\n"},
      {"o$P <- NA_real_", "Option \"P\" is NA\n"},
      {"o$debug <- NA", "Option \"debug\" is NA\n"},
      {"o$time <- 'abc'", "Option \"time\" is not a number\n"},
      {"o$tol <- list(1)", "Option \"tol\" must be numeric\n"},
      // -1 or a finite number from 1e-14 to below 1: smaller ones count
      // rounding noise as rank, and 0 gives negative criteria.
      {"o$tol <- 0", "Option \"tol\" must be -1 or a finite number of at least 1e-14 and below 1\n"},
      {"o$tol <- -Inf", "Option \"tol\" must be -1 or a finite number of at least 1e-14 and below 1\n"},
      {"o$tol <- -2", "Option \"tol\" must be -1 or a finite number of at least 1e-14 and below 1\n"},
      {"o$tol <- -1e-9", "Option \"tol\" must be -1 or a finite number of at least 1e-14 and below 1\n"},
      {"o$tol <- 1e-300", "Option \"tol\" must be -1 or a finite number of at least 1e-14 and below 1\n"},
      {"o$tol <- 9.9e-15", "Option \"tol\" must be -1 or a finite number of at least 1e-14 and below 1\n"},
      {"o$tol <- Inf", "Option \"tol\" must be -1 or a finite number of at least 1e-14 and below 1\n"},
      // 1 or more cuts every direction of C.
      {"o$tol <- 1", "Option \"tol\" must be -1 or a finite number of at least 1e-14 and below 1\n"},
      {"o$tol <- 2.5", "Option \"tol\" must be -1 or a finite number of at least 1e-14 and below 1\n"},
      {"o$tol <- NaN", "Option \"tol\" is NA\n"},
      {"o$criterion <- 1", "Option \"criterion\" must be a character string\n"},
      {"o$search <- NA_character_", "Option \"search\" is NA\n"},
      {"o$maxit <- 3e9", "Option \"maxit\" is out of the integer range\n"},
      {"o$tabuTimeTol <- 1.5", "Option \"tabuTimeTol\" must lie between 0 and 1\n"},
      {"o$tabuTimeTol <- 'x'", "Option \"tabuTimeTol\" is not a number\n"},
      // One value each; the length is read before any element, so a
      // deferred vector of 2^31 texts is refused without being made.
      {"o$criterion <- c('avalue', 'pev')", "Option \"criterion\" has 2 values; it takes one\n"},
      {"o$maxit <- c(1L, 2L)", "Option \"maxit\" has 2 values; it takes one\n"},
      {"o$criterion <- as.character(seq_len(2^31))", "Option \"criterion\" has 2147483648 values; it takes one\n"},
      {"o <- 1:3", "The options must be a list\n"},
      {"names(o) <- NULL",
       "The options list has no names; every option is given by name, as in list(maxit = 1000L, ...)\n"},
      {"names(o)[3] <- ''", "Option 3 of the options list has no name; every option is given by name\n"},
      {"names(o)[3] <- NA", "Option 3 of the options list has no name; every option is given by name\n"},
      {"o <- c(o, list(maxit = 5))", "Option \"maxit\" is given twice; give it once\n"},
  };
  // Every case builds a fresh list, so the cases do not affect each other.
  for (const auto& c : cases) EXPECT_EQ(error_of(options_list(c.extra)), c.message) << c.extra;
}

// Text that holds a number is read as R reads it, as everywhere else.
TEST(Options, TextNumbers) {
  // Leading and trailing spaces, as in ' 0.125 ', are accepted as they are by R's own conversion.
  OPTIONS o;
  console_capture_begin();
  zkOptions(options_list("o$maxit <- '3'; o$P <- ' 0.125 '; o$tol <- '-1'; o$search.threads <- '1'"), o);
  console_capture_end();
  EXPECT_EQ(o.maxit, 3);
  EXPECT_EQ(o.P, 0.125);
  EXPECT_EQ(o.tol, -1.0);
  EXPECT_EQ(o.search_threads, 1);
}

// Every int option follows R's integer coercion: where as.integer() gives a
// value the option takes it, where it gives NA the option is refused.
TEST(Options, IntegerCoercionFollowsR) {
  // as.integer truncates toward zero and gives NA for anything outside -2147483647 to 2147483647,
  // so -2147483647.99 becomes -2147483647, 7.99 becomes 7 and -0.99 becomes 0, while -2147483648,
  // 2147483648 and -1e300 become NA.
  const char* values[] = {"-2147483648",   "-2147483648.5", "-2147483647.99", "-2147483647", "2147483647",
                          "2147483647.99", "2147483648",    "-0.99",          "7.99",        "-1e300"};
  for (const char* v : values) {
    // as.integer warns when it produces NA, so the warning is suppressed and only the value is
    // used.
    SEXP coerced = r_eval(std::string("suppressWarnings(as.integer(") + v + "))");
    const int want = INTEGER(coerced)[0];
    const std::string err = error_of(options_list(std::string("o$maxit <- ") + v));
    // The expected outcome comes from R itself, so a value R turns into NA must be refused with
    // the integer-range message.
    if (want == NA_INTEGER) {
      EXPECT_EQ(err, "Option \"maxit\" is out of the integer range\n") << v;
    } else {
      EXPECT_EQ(err, "") << v;
      OPTIONS o;
      console_capture_begin();
      zkOptions(options_list(std::string("o$maxit <- ") + v), o);
      console_capture_end();
      EXPECT_EQ(o.maxit, want) << v;
    }
  }
}

// The banner prints the doubles with six decimals and ends with the resolved thread count; tol,
// MPmethod, time, design and update4 are not among its lines.
TEST(Options, Banner) {
  OPTIONS o;
  console_capture_begin();
  zkOptions(options_list("o$tabuTimeTol <- 0.1"), o);
  console_capture_end();
  console_capture_begin();
  print_options(o);
  EXPECT_EQ(console_capture_end(),
            "ZK Options:\n"
            "  maxit: 10\n"
            "  random.start: 5\n"
            "  criterion: avalue\n"
            "  search: tabu\n"
            "  effects: \n"
            "  trace: 0\n"
            "  debug: 0\n"
            "  verbose: 0\n"
            "  P: 0.250000\n"
            "  localSearch: 12\n"
            "  tabuIntensity: 0.500000\n"
            "  tabuTime: 7\n"
            "  tabuTimeTol: 0.100000\n"
            "  tabuStop: 3\n"
            "  BATCH: 2\n"
            "  using 1 search threads.\n");
}

// Each option's range is what its value can mean; a value outside it is
// refused naming the option and the range. maxit takes any value (0 or less
// runs no search), design any (1 adds w1 and w2, another value does not),
// and so does update4, which selects nothing.
TEST(Options, ValuesOutsideTheirMeaningAreRefused) {
  struct Case {
    std::string extra;
    std::string message;
  };
  // The message repeats the value as it is printed, so Inf appears as "inf"; tabuTimeTol has the
  // shorter message without the value.
  const Case cases[] = {
      {"o$P <- 1.5", "Option \"P\" is 1.5; it must lie between 0 and 1 (the probability of accepting a worse "
                     "interchange)\n"},
      {"o$P <- -0.01", "Option \"P\" is -0.01; it must lie between 0 and 1 (the probability of accepting a worse "
                       "interchange)\n"},
      {"o$tabuTime <- -3", "Option \"tabuTime\" is -3; it must be 0 or more (the tabu tenure, in loops)\n"},
      {"o$tabuStop <- -1", "Option \"tabuStop\" is -1; it must be 0 or more (a count of loops)\n"},
      {"o$random.start <- -5", "Option \"random.start\" is -5; it must be 0 or more (iterations of the random "
                               "phase)\n"},
      {"o$time <- -1", "Option \"time\" is -1; it must be 0 or more (iterations of the timing run; 0 for none)\n"},
      {"o$localSearch <- -2", "Option \"localSearch\" is -2; it must be 0 or more (random interchanges per "
                              "tabu+rw loop)\n"},
      {"o$search.threads <- -2", "Option \"search.threads\" is -2; it must be 0 or more (0 for every thread, 1 "
                                 "for one, more for the multi-thread searches)\n"},
      {"o$verbose <- -1", "Option \"verbose\" is -1; it must be 0 or more (0 for quiet, more for progress lines)\n"},
      {"o$trace <- -1", "Option \"trace\" is -1; it must be 0 or more (a level of tracing; 0 for none)\n"},
      {"o$BATCH <- -1", "Option \"BATCH\" is -1; it must be 0 or more (a count)\n"},
      {"o$debug <- -1", "Option \"debug\" is -1; it must be 0 or more (0 for none, more for progress lines, 1 to 3 "
                        "for print-outs)\n"},
      {"o$tabuIntensity <- -1", "Option \"tabuIntensity\" is -1; it must be a finite number of 0 or more (an "
                                "intensity)\n"},
      {"o$tabuIntensity <- Inf", "Option \"tabuIntensity\" is inf; it must be a finite number of 0 or more (an "
                                 "intensity)\n"},
      {"o$tabuTimeTol <- -0.1", "Option \"tabuTimeTol\" must lie between 0 and 1\n"},
  };
  // After the refusals, the bounds themselves (P at 0 and 1, tabuTime, localSearch and
  // tabuIntensity at 0, debug at 3) are accepted, as are negative maxit, design and update4, and
  // any search text.
  for (const auto& c : cases) EXPECT_EQ(error_of(options_list(c.extra)), c.message) << c.extra;
  // The edges of each range are taken.
  for (const char* ok : {"o$maxit <- -5", "o$maxit <- 0", "o$P <- 0", "o$P <- 1", "o$tabuTime <- 0",
                         "o$debug <- 3", "o$design <- 0", "o$design <- -1", "o$update4 <- -7", "o$search <- 'anything'",
                         "o$localSearch <- 0", "o$tabuIntensity <- 0"})
    EXPECT_EQ(error_of(options_list(ok)), "") << ok;
}

// A component the engine does not read is told, once per name, as a warning
// the boundary issues after the call; the known ones give none.
TEST(Options, UnknownOptionsWarn) {
  // Warnings left by earlier tests are cleared first so that only this read's warnings are
  // counted.
  zk_clear_warnings();
  EXPECT_EQ(error_of(options_list("o$tabuTimeTol <- 0.1")), "");
  EXPECT_TRUE(zk_take_warnings().empty());
  // Maxit differs from maxit only in case and is still unknown; both it and seed warn, in the
  // order they appear in the list.
  EXPECT_EQ(error_of(options_list("o$seed <- 42; o$Maxit <- 3")), "");
  EXPECT_EQ(zk_take_warnings(),
            (std::vector<std::string>{"Option \"seed\" is not an option of the engine and is ignored",
                                      "Option \"Maxit\" is not an option of the engine and is ignored"}));
}
