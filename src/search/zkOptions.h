// The option record of one call, read from the options list.
#ifndef ZK_ZKOPTIONS_H
#define ZK_ZKOPTIONS_H

#include <Rinternals.h>

#include <string>

struct OPTIONS {
  std::string search;
  std::string criterion;
  std::string effects;
  int vm_permute = 0;
  int BATCH = 0;
  int maxit = 0;
  int random_start = 0;
  int time = 0;
  int verbose = 0;
  int trace = 0;
  int debug = 0;
  int search_threads = 0;
  int tabuStop = 0;
  int tabuTime = 0;
  double tabuTimeTol = 0.0;
  double tol = 0.0;
  std::string MPmethod;
  int localSearch = 0;
  double tabuIntensity = 0.0;
  double P = 0.0;
  int design = 0;
  int update4 = 0;  // read and checked; selects nothing
};

void zkOptions(SEXP list, OPTIONS& options);
void print_options(const OPTIONS& options);

#endif
