#include "zkOptions.h"
#include "console.h"
#include "parallel.h"
#include "rread.h"
#include "sexp.h"
#include "zkerror.h"
#include "zkwarning.h"

#include <climits>
#include <cmath>
#include <string>
#include <unordered_set>

namespace {

constexpr double kSmallestTol = 1e-14;

// The component `name`, present and holding one value. Its length is read
// before any element: touching an element of a deferred (ALTREP) vector can
// make R build the whole vector, gigabytes for a long one.
SEXP component(SEXP list, const char* name) {
  SEXP x = elem(list, name);
  if (x == R_NilValue || r_length(x) == 0) zk_stop("Option \"%s\" is missing or empty\n", name);
  if (r_length(x) > 1)
    zk_stop("Option \"%s\" has %lld values; it takes one\n", name, static_cast<long long>(r_length(x)));
  return x;
}

// A number, or text holding one, read as R reads it.
double first_number(SEXP list, const char* name) {
  SEXP x = component(list, name);
  if (TYPEOF(x) != LGLSXP && TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP && TYPEOF(x) != STRSXP)
    zk_stop("Option \"%s\" must be numeric\n", name);
  const double v = r_number(x, 0, zk_format("Option \"%s\"", name));
  if (std::isnan(v)) zk_stop("Option \"%s\" is NA\n", name);
  return v;
}

// R's integer coercion: truncation toward zero; NA at or below INT_MIN
// (R's integer NA) and at or above INT_MAX + 1.
int int_option(SEXP list, const char* name) {
  double v = first_number(list, name);
  if (!(v > static_cast<double>(INT_MIN) && v < INT_MAX + 1.0))
    zk_stop("Option \"%s\" is out of the integer range\n", name);
  return static_cast<int>(v);
}

double double_option(SEXP list, const char* name) { return first_number(list, name); }

// An int option that counts something (iterations, loops, threads, a level
// of print-outs): below `least` it means nothing, and is refused rather than
// read as some other count.
int count_option(SEXP list, const char* name, int least, const char* meaning) {
  const int v = int_option(list, name);
  if (v < least) zk_stop("Option \"%s\" is %d; it must be %d or more (%s)\n", name, v, least, meaning);
  return v;
}

// A probability: from 0 to 1.
double probability_option(SEXP list, const char* name, const char* meaning) {
  const double v = double_option(list, name);
  if (!(v >= 0.0 && v <= 1.0))
    zk_stop("Option \"%s\" is %.15g; it must lie between 0 and 1 (%s)\n", name, v, meaning);
  return v;
}

double nonnegative_option(SEXP list, const char* name, const char* meaning) {
  const double v = double_option(list, name);
  if (!(v >= 0.0 && std::isfinite(v)))
    zk_stop("Option \"%s\" is %.15g; it must be a finite number of 0 or more (%s)\n", name, v, meaning);
  return v;
}

// Every option the engine reads. A component of another name (a seed, a
// misspelt option) would be passed over in silence, though the user meant it
// to change the search: it is told by a warning.
const char* const kKnownOptions[] = {"maxit",   "random.start", "time",          "criterion",      "search",
                                     "trace",   "verbose",      "debug",         "P",              "tabuIntensity",
                                     "tabuStop", "tabuTime",    "tabuTimeTol",   "tol",            "MPmethod",
                                     "BATCH",   "search.threads", "update4",     "design",         "localSearch"};

// The list's names: each present, a known option, and given once. Names are
// read one at a time.
void check_names(SEXP list) {
  const R_xlen_t n = r_length(list);
  if (n == 0) return;
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP || r_length(names) != n)
    zk_stop("The options list has no names; every option is given by name, as in list(maxit = 1000L, ...)\n");
  std::unordered_set<std::string> seen;
  for (R_xlen_t i = 0; i < n; i++) {
    const RText name = r_string_elt(names, i);
    bool known = false;
    for (const char* k : kKnownOptions) known = known || (!name.na && name.text == k);
    if (name.na || name.text.empty())
      zk_stop("Option %lld of the options list has no name; every option is given by name\n",
              static_cast<long long>(i + 1));
    if (!known) zk_warning("Option \"%s\" is not an option of the engine and is ignored", name.text.c_str());
    // Only the first of two is read: the other would be ignored unseen.
    if (known && !seen.insert(name.text).second)
      zk_stop("Option \"%s\" is given twice; give it once\n", name.text.c_str());
  }
}

std::string string_option(SEXP list, const char* name) {
  SEXP x = component(list, name);
  if (TYPEOF(x) != STRSXP) zk_stop("Option \"%s\" must be a character string\n", name);
  const RText s = r_string_elt(x, 0);
  if (s.na) zk_stop("Option \"%s\" is NA\n", name);
  return s.text;
}

// The Moore-Penrose tolerance, relative to C's largest eigenvalue apart
// from its structural null directions: -1 (the square root of the machine
// precision) or a number from 1e-14 to below 1. Below
// 1e-14 rounding noise would count as rank, 0 or a negative value inverts
// null directions, and 1 or more cuts every direction.
double tol_option(SEXP list) {
  const double v = double_option(list, "tol");
  if (v != -1.0 && !(v >= kSmallestTol && v < 1.0))
    zk_stop("Option \"tol\" must be -1 or a finite number of at least 1e-14 and below 1\n");
  return v;
}

// Relative spread of the tabu tenure: optional, 0 when the list has none.
double tabu_time_tol(SEXP list) {
  if (elem(list, "tabuTimeTol") == R_NilValue) return 0.0;
  double v = double_option(list, "tabuTimeTol");
  if (v < 0.0 || v > 1.0) zk_stop("Option \"tabuTimeTol\" must lie between 0 and 1\n");
  return v;
}

}  // namespace

void zkOptions(SEXP list, OPTIONS& options) {
  if (TYPEOF(list) != VECSXP) zk_stop("The options must be a list\n");
  check_names(list);
  // maxit <= 0 asks for no search, the starting design's criterion only.
  options.maxit = int_option(list, "maxit");
  options.random_start = count_option(list, "random.start", 0, "iterations of the random phase");
  options.time = count_option(list, "time", 0, "iterations of the timing run; 0 for none");
  options.criterion = string_option(list, "criterion");
  // Checked here, before the set-up, which may take minutes on a large
  // field, and not when the value is first used.
  if (options.criterion != "avalue" && options.criterion != "pev") zk_stop("Criterion must be avalue or pev\n");
  options.search = string_option(list, "search");
  options.trace = count_option(list, "trace", 0, "a level of tracing; 0 for none");
  options.verbose = count_option(list, "verbose", 0, "0 for quiet, more for progress lines");
  options.debug = count_option(list, "debug", 0, "0 for none, more for progress lines, 1 to 3 for print-outs");
  options.P = probability_option(list, "P", "the probability of accepting a worse interchange");
  options.tabuIntensity = nonnegative_option(list, "tabuIntensity", "an intensity");
  options.tabuStop = count_option(list, "tabuStop", 0, "a count of loops");
  options.tabuTime = count_option(list, "tabuTime", 0, "the tabu tenure, in loops");
  options.tabuTimeTol = tabu_time_tol(list);
  options.tol = tol_option(list);
  options.MPmethod = string_option(list, "MPmethod");
  if (options.MPmethod != "evd" && options.MPmethod != "svd")
    zk_stop("Unrecognised MPmethod: %s\n", options.MPmethod.c_str());
  options.BATCH = count_option(list, "BATCH", 0, "a count");
  options.search_threads =
      count_option(list, "search.threads", 0, "0 for every thread, 1 for one, more for the multi-thread searches");
  // Callers send "update4": it is read and its range checked, and selects
  // nothing.
  options.update4 = int_option(list, "update4");
  // 1 adds w1 and w2 to the result, and any other value does not.
  options.design = int_option(list, "design");

  // The call's own scope offers the runtime one thread; its teams may grow
  // to the ceiling.
  const int max_threads = ThreadScope::ceiling();
  if (options.verbose) zk_printf("openMP active, %d cores.\n", max_threads);
  if (options.search_threads == 0) {
    options.search_threads = max_threads;
    zk_printf("SEARCH_THREADS %d\n", options.search_threads);
  } else if (options.search_threads > max_threads) {
    options.search_threads = max_threads;
  }
  options.localSearch = count_option(list, "localSearch", 0, "random interchanges per tabu+rw loop");
}

void print_options(const OPTIONS& o) {
  zk_printf("ZK Options:\n");
  zk_printf("  maxit: %d\n", o.maxit);
  zk_printf("  random.start: %d\n", o.random_start);
  zk_printf("  criterion: %s\n", o.criterion.c_str());
  zk_printf("  search: %s\n", o.search.c_str());
  zk_printf("  effects: %s\n", o.effects.c_str());
  zk_printf("  trace: %d\n", o.trace);
  zk_printf("  debug: %d\n", o.debug);
  zk_printf("  verbose: %d\n", o.verbose);
  zk_printf("  P: %f\n", o.P);
  zk_printf("  localSearch: %d\n", o.localSearch);
  zk_printf("  tabuIntensity: %f\n", o.tabuIntensity);
  zk_printf("  tabuTime: %d\n", o.tabuTime);
  zk_printf("  tabuTimeTol: %f\n", o.tabuTimeTol);
  zk_printf("  tabuStop: %d\n", o.tabuStop);
  zk_printf("  BATCH: %d\n", o.BATCH);
  zk_printf("  using %d search threads.\n", o.search_threads);
}
