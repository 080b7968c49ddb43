// Cost of one interchange proposal on one thread: the engine's update of the
// inverse (update4, update41, update40), the A-value of the result and the
// copy of the accepted inverse back (a rejected proposal, as in the random
// search), against a loop of only the BLAS calls one proposal needs: four
// products T a, four rank-one updates of T and one copy of T.
//
// Then the guard of the four-step updates: the share of proposals it flags
// and the rate of a random descent acting on it (a flagged proposal judged by
// the rank-two form) against one ignoring it, on well-connected designs and
// on an incomplete-block design, where it flags many.
//
// Usage: bench_updates [t ...]   (default 100 400 1000; n = 2000 units)
// Each t runs in a child process so that its peak memory is its own.
#include "fourstep.h"
#include "fourstep_updates.h"
#include "synthetic.h"

#include <cblas.h>
#include <omp.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

namespace {

const int kUnits = 2000;
const double kMinSeconds = 0.3;  // per timed repeat
const int kRepeats = 3;          // best of

// CPU seconds of the calling thread: all the work measured here runs on it,
// and unlike the wall clock this does not count time the thread spends
// descheduled when other processes keep the cores busy.
double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

// Proposals per second of `step`, best of kRepeats runs of kMinSeconds each.
double rate(const std::function<void()>& step) {
  double best = 0.0;
  for (int r = 0; r < kRepeats; r++) {
    long count = 0;
    const double t0 = thread_seconds();
    double secs = 0.0;
    do {
      step();
      count++;
    } while ((secs = thread_seconds() - t0) < kMinSeconds);
    best = std::max(best, count / secs);
  }
  return best;
}

struct Figures {
  double u4, u41, u40, blas_gemm, blas_ger, peak_mb, ref_mb;
};

Figures measure(int t) {
  Model m = synthetic_model(kUnits, t);
  WORKSPACE wrk = workspace_for(m);
  OPTIONS options = bench_options(0, 4);
  std::mt19937 gen(12345u);
  std::vector<std::vector<int>> pairs(1024);
  for (auto& p : pairs) {
    const UnitPair drawn = m.swap(-1, -1, gen);
    p = {drawn[0], drawn[1]};
  }

  Figures f{};
  double sink = 0.0;
  size_t next = 0;
  Dense<double> T = m.Cinv;
  auto proposal = [&](auto update) {
    return [&, update]() {
      std::vector<int>& pair = pairs[next++ % pairs.size()];
      update(pair);
      sink += m.criterion(options, T);
      T = m.Cinv;  // rejected: the accepted inverse is copied back
    };
  };
  f.u4 = rate(proposal([&](std::vector<int>& p) { update4(T, m.S, m.W1, m.perm, p, wrk); }));
  f.u41 = rate(proposal([&](std::vector<int>& p) { update41(T, m.S, m.W1, m.perm, p); }));
  f.u40 = rate(proposal([&](std::vector<int>& p) { update40(T, m.S, m.W1, m.W1rows, m.perm, p); }));

  // The same BLAS calls on the same sizes, with nothing around them.
  std::vector<double> a(static_cast<size_t>(t)), h(static_cast<size_t>(t));
  std::uniform_real_distribution<double> unif(-1e-3, 1e-3);
  for (double& x : a) x = unif(gen);
  double* Td = T.data.data();
  const double* Cd = m.Cinv.data.data();
  const size_t tt = T.data.size();
  auto blas_only = [&](bool ger) {
    return [&, ger]() {
      for (int step = 0; step < 4; step++) {
        cblas_dgemv(CblasColMajor, CblasNoTrans, t, t, 1.0, Td, t, a.data(), 1, 0.0, h.data(), 1);
        const double alpha = step % 2 ? -1e-9 : 1e-9;
        if (ger)
          cblas_dger(CblasColMajor, t, t, alpha, h.data(), 1, h.data(), 1, Td, t);
        else
          cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, t, t, 1, alpha, h.data(), t, h.data(), t, 1.0,
                      Td, t);
      }
      std::copy(Cd, Cd + tt, Td);
    };
  };
  f.blas_gemm = rate(blas_only(false));
  f.blas_ger = rate(blas_only(true));
  if (!std::isfinite(sink)) std::fprintf(stderr, "warning: non-finite criterion values (t = %d)\n", t);

  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  f.peak_mb = ru.ru_maxrss / 1024.0;
  f.ref_mb = (2.0 * t * t + static_cast<double>(kUnits) * kUnits) * sizeof(double) / (1024.0 * 1024.0);
  return f;
}

void print_row(int t, const Figures& f) {
  const double r4 = f.blas_gemm / f.u4, r41 = f.blas_ger / f.u41, r40 = f.blas_gemm / f.u40;
  const double goal = t >= 400 ? 1.5 : 3.0;
  const bool met = r4 <= goal && r41 <= goal && r40 <= goal;
  std::printf("%5d | %9.0f %9.0f %9.0f | %10.0f %10.0f | %5.2f %5.2f %5.2f  <=%.1f %-4s | %7.1f %6.1f %5.2f\n", t, f.u4,
              f.u41, f.u40, f.blas_gemm, f.blas_ger, r4, r41, r40, goal, met ? "met" : "MISS", f.peak_mb, f.ref_mb,
              f.peak_mb / f.ref_mb);
}

// Proposals per CPU second at one design, with and without acting on the
// guard, best of kRepeats (alternating); the same proposals in both.
void guard_row(const char* name, Model m, long proposals) {
  OPTIONS o = bench_options(0, 40);
  m.crit_initial = m.crit_best = m.criterion(o, m.Cinv);
  m.ensure_q();
  double rates[2] = {0, 0}, sink = 0.0;
  FourStepRun with;
  // Both variants do the same work unless a proposal is flagged: alternate
  // them over several repeats, so that other load hits both alike.
  for (int r = 0; r < 3 * kRepeats; r++)
    for (int guard = 0; guard < 2; guard++) {
      const double t0 = thread_seconds();
      FourStepRun run = fourstep_guarded_proposals(m, o, proposals, guard == 1, sink);
      rates[guard] = std::max(rates[guard], proposals / (thread_seconds() - t0));
      if (guard) with = run;
    }
  std::printf("%-44s %8ld %8.2f%% %12.0f %12.0f %+8.1f%%\n", name, proposals, 100.0 * with.flagged / with.proposals,
              rates[0], rates[1], 100.0 * (rates[0] / rates[1] - 1.0));
  std::fflush(stdout);
}

void guard_rows() {
  std::printf("\nguard of the four-step updates (update40): random proposals at one design, each rejected, on one\n"
              "thread; 'with' acts on the guard (a flagged proposal judged by the rank-two form), 'without' uses the\n"
              "flagged steps' result as before; cost = time with over time without, less 1\n");
  std::printf("%-44s %8s %9s %12s %12s %9s\n", "design", "proposals", "flagged", "without/s", "with/s", "cost");
  guard_row("AR(1), n = 2000, t = 100", synthetic_model(kUnits, 100), 10000);
  guard_row("AR(1), n = 2000, t = 400", synthetic_model(kUnits, 400), 1000);
  guard_row("fixed blocks of 3, n = 24, t = 12, random", block_model(24, 12, 3, 7), 50000);
  guard_row("fixed blocks of 3, n = 600, t = 300, random", block_model(600, 300, 3, 7), 1500);
  guard_row("fixed blocks of 2, n = 600, t = 300, cycle", block_model(600, 300, 2), 1500);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; i++) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 400, 1000};
  // The engine's own single-thread work: no team in its regions, no BLAS threads.
  omp_set_num_threads(1);
  openblas_set_num_threads(1);

  std::printf("bench_updates: proposals per CPU second of one thread, n = %d units, W1 an indicator design\n",
              kUnits);
  std::printf("engine: update + criterion(\"avalue\") + copy of T;  BLAS only: 4 dgemv + 4 rank-one "
              "(dgemm k=1 | dger) + copy of T\n");
  std::printf("ratio = engine time / BLAS-only time (update4, update40 against dgemm; update41 against dger)\n\n");
  std::printf("%5s | %9s %9s %9s | %10s %10s | %5s %5s %5s  %-9s | %7s %6s %5s\n", "t", "update4", "update41",
              "update40", "BLAS dgemm", "BLAS dger", "r4", "r41", "r40", "goal", "peak MB", "ref MB", "x ref");
  std::fflush(stdout);
  const int status = run_each_forked(sizes, kUnits, [](int t) { print_row(t, measure(t)); });
  if (status == 2) return 2;
  std::printf("\nref MB = two t x t matrices plus the n x n S; peak MB = getrusage maxrss of the process for that t,\n"
              "which also holds the legal-interchange table (n(n+1)/2 ints), W1 and the libraries\n");
  guard_rows();
  return status;
}
