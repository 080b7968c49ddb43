// Proposals per second of the random descent (rs), its multi-thread form
// (rsmt) and the multi-thread tabu search (tsmt) with 1, 2, 4 and all
// threads, and the speed-up over one thread.
//
// Usage: bench_search   (n = 2000 units, t = 100 and 400 treatments)
//
// rs and rsmt make exactly maxit proposals. A tabu loop examines every pair
// of units; here only the pairs of units a multiple of a stride apart are
// legal (see strided_swaps), so one loop evaluates a known number of
// proposals while still running through all n(n-1)/2 pairs.
//
// Beside them, a ceiling: every thread runs the BLAS calls of one proposal
// (as in bench_updates) on its own inverse; its speed-up is what the cores,
// caches and memory of the machine allow for work of this shape.
#include "console.h"
#include "synthetic.h"

#define R_INTERFACE_PTRS
#include <Rembedded.h>
#include <Rinterface.h>
#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const int kUnits = 2000;

struct Case {
  int t;
  int rs_iters;       // rs proposals
  int rsmt_per_thread;  // rsmt proposals per thread
  int tabu_stride;    // legal tabu pairs: units a multiple of this apart
};

struct Start {
  std::vector<int> perm;
  Dense<double> Cinv;
  double crit;
};

void restore(Model& m, const Start& s) {
  m.perm = s.perm;
  m.Cinv = s.Cinv;
  m.crit_best = s.crit;
}

void set_threads(int k) {
  omp_set_num_threads(k);
  openblas_set_num_threads(k);
}

std::vector<int> thread_counts() {
  const int all = omp_get_num_procs();
  std::vector<int> ks;
  for (int k : {1, 2, 4, all})
    if (k <= all && std::find(ks.begin(), ks.end(), k) == ks.end()) ks.push_back(k);
  return ks;
}

struct Result {
  double proposals, seconds;
};

void print_line(const char* name, int k, const Result& r, double base_rate) {
  const double rate = r.proposals / r.seconds;
  const double speedup = base_rate > 0 ? rate / base_rate : 1.0;
  std::printf("  %-5s %7d %10.0f %8.3f %12.0f %8.2f %10.2f\n", name, k, r.proposals, r.seconds, rate, speedup,
              speedup / k);
  std::fflush(stdout);
}

// Every thread runs `per_thread` times the BLAS calls of one proposal (four
// products T a, four rank-one updates, one copy of T) on its own inverse.
Result blas_ceiling(const Dense<double>& Cinv, int k, int per_thread) {
  const int t = Cinv.nrow;
  const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel num_threads(k)
  {
    std::vector<double> T = Cinv.data, a(static_cast<size_t>(t), 1e-3), h(static_cast<size_t>(t));
    for (int it = 0; it < per_thread; it++) {
      for (int step = 0; step < 4; step++) {
        cblas_dgemv(CblasColMajor, CblasNoTrans, t, t, 1.0, T.data(), t, a.data(), 1, 0.0, h.data(), 1);
        cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, t, t, 1, step % 2 ? -1e-9 : 1e-9, h.data(), t,
                    h.data(), t, 1.0, T.data(), t);
      }
      std::copy(Cinv.data.begin(), Cinv.data.end(), T.begin());
    }
  }
  return Result{static_cast<double>(per_thread) * k, seconds_since(t0)};
}

void run_case(const Case& c) {
  Model m = synthetic_model(kUnits, c.t);
  Dsym<int> all_pairs = m.legal_swaps;
  int64_t evaluated = 0;
  Dsym<int> strided = strided_swaps(m, c.tabu_stride, evaluated);
  OPTIONS probe = bench_options(0, 4);
  m.crit_initial = m.crit_best = m.criterion(probe, m.Cinv);
  m.wrk_init();
  const Start start{m.perm, m.Cinv, m.crit_best};
  const int64_t n = kUnits;

  std::printf("\nt = %d treatments, n = %d units, initial A-value %.6f\n", c.t, kUnits, start.crit);
  std::printf("  tsmt: one loop over all %lld pairs, %lld of them legal (units %d apart) and evaluated\n",
              static_cast<long long>(n * (n - 1) / 2), static_cast<long long>(evaluated), c.tabu_stride);
  std::printf("  %-5s %7s %10s %8s %12s %8s %10s\n", "form", "threads", "proposals", "seconds", "proposals/s",
              "speed-up", "per thread");

  const std::vector<int> ks = thread_counts();
  double base_rs = 0, base_rsmt = 0, base_tsmt = 0;
  for (int k : ks) {
    set_threads(k);
    restore(m, start);
    OPTIONS o = bench_options(c.rs_iters, 4);
    auto t0 = std::chrono::steady_clock::now();
    m.rs(o);
    Result r{static_cast<double>(c.rs_iters), seconds_since(t0)};
    if (k == 1) base_rs = r.proposals / r.seconds;
    print_line("rs", k, r, base_rs);
  }
  for (int k : ks) {
    set_threads(k);
    restore(m, start);
    OPTIONS o = bench_options(c.rsmt_per_thread * k, 40);
    auto t0 = std::chrono::steady_clock::now();
    m.rsmt(o);
    Result r{static_cast<double>(o.maxit), seconds_since(t0)};
    if (k == 1) base_rsmt = r.proposals / r.seconds;
    print_line("rsmt", k, r, base_rsmt);
  }
  m.legal_swaps = strided;
  for (int k : ks) {
    set_threads(k);
    restore(m, start);
    OPTIONS o = bench_options(1, 40);
    o.search = "tabu";
    console_capture_begin();
    auto t0 = std::chrono::steady_clock::now();
    m.tsmt(o);
    Result r{static_cast<double>(evaluated), seconds_since(t0)};
    const std::string said = console_capture_end();
    if (said.find("Hash table size") == std::string::npos) std::printf("  unexpected tsmt output: %s", said.c_str());
    if (k == 1) base_tsmt = r.proposals / r.seconds;
    print_line("tsmt", k, r, base_tsmt);
  }
  m.legal_swaps = all_pairs;
  double base_blas = 0;
  for (int k : ks) {
    set_threads(k);
    Result r = blas_ceiling(m.Cinv, k, c.rsmt_per_thread);
    if (k == 1) base_blas = r.proposals / r.seconds;
    print_line("BLAS", k, r, base_blas);
  }
}

}  // namespace

int main() {
  setenv("R_HOME", ZK_R_HOME, 0);
  R_SignalHandlers = 0;
  const char* rargs[] = {"R", "--vanilla", "--silent", "--no-save"};
  Rf_initEmbeddedR(4, const_cast<char**>(rargs));

  std::printf("bench_search: proposals per second of the searches by thread count (%d cores)\n", omp_get_num_procs());
  std::printf("rs uses update4 (option 4); rsmt and tsmt use update40; speed-up is over one thread\n");
  std::printf("rs is the single-thread search: it runs on one thread whatever the count (its BLAS calls too),\n"
              "so its rows show that the thread setting costs it nothing\n");
  std::printf("BLAS: ceiling, the BLAS calls of one proposal run by every thread on its own inverse\n");
  double load[1] = {0.0};
  if (getloadavg(load, 1) == 1 && load[0] > 0.25 * omp_get_num_procs())
    std::printf("WARNING: load average %.1f on %d cores: other work competes for the cores, so the\n"
                "multi-thread figures (and runs with threads waiting on descheduled threads) are not meaningful\n",
                load[0], omp_get_num_procs());
  int status = 0;
  try {
    for (const Case& c : {Case{100, 20000, 20000, 101}, Case{400, 3000, 3000, 211}}) run_case(c);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_search: %s\n", e.what());
    status = 1;
  }
  Rf_endEmbeddedR(0);
  return status;
}
