// The searches' rank-two path (the engine's rs, shc, ts, rsmt) against the
// four-step path (bench/fourstep.cpp, on the reference updates of
// bench/fourstep_updates.cpp) on the same generated problems:
// n = 2000 units, t = 100, 400, 1000 treatments (bench/synthetic.h), all
// from the same systematic start. Proposals per second of
//   - random descent: early (the first proposals from the start, where many
//     are accepted), over a long run from the start, and over as many more
//     proposals continuing it (moves rarely accepted). Every accepted move
//     costs both paths an update of the t x t inverse, so the early phase
//     gains little; the rank-two path's gain is on rejected proposals;
//   - random walk with P = 0.2 (about a quarter of the moves accepted);
//   - one tabu loop over all pairs, single thread: the rank-two path runs
//     the whole loop; the four-step path runs the loop's first pairs and its
//     rate is extrapolated to the loop (each candidate costs it the same);
//   - random descent with all threads (wall clock).
// Single-thread rows are timed in CPU seconds of the calling thread, so that
// other load on the machine distorts them less.
//
// With --null it measures instead what the searches' test for an
// interchange that touches a null direction of C costs where none does (the
// fixed mean of these problems): the same rank-two searches with C's null
// eigenvector (the mean, as the set-up finds it) given, and without it,
// alternated in one run (CPU seconds of the calling thread, best of four).
//
// Usage: bench_search [--null] [t ...]   (default 100 400 1000)
#include "console.h"
#include "fourstep.h"
#include "synthetic.h"
#include "chain.h"

#include <cblas.h>
#include <omp.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

const int kUnits = 2000;

double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

struct Start {
  std::vector<int> perm;
  Dense<double> Cinv, Y, Q;
  double crit;
};

void restore(Model& m, const Start& s) {
  m.perm = s.perm;
  m.Cinv = s.Cinv;
  m.Y = s.Y;
  m.Q = s.Q;
  m.crit_best = s.crit;
}

void set_threads(int k) {
  omp_set_num_threads(k);
  openblas_set_num_threads(k);
}

struct Timed {
  double proposals, seconds;
  long accepted;
  double rate() const { return proposals / seconds; }
};

Timed cpu_timed(const std::function<FourStepRun()>& f) {
  const double t0 = thread_seconds();
  FourStepRun r = f();
  return {static_cast<double>(r.proposals), thread_seconds() - t0, r.accepted};
}

Timed wall_timed(const std::function<FourStepRun()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  FourStepRun r = f();
  return {static_cast<double>(r.proposals), seconds_since(t0), r.accepted};
}

void row(const char* what, const Timed& old_path, const Timed& new_path, double goal) {
  const double ratio = new_path.rate() / old_path.rate();
  std::printf("  %-24s %9.0f %8.3f %11.0f | %9.0f %8.3f %11.0f | %8.1f  %s\n", what, old_path.proposals,
              old_path.seconds, old_path.rate(), new_path.proposals, new_path.seconds, new_path.rate(), ratio,
              goal > 0 ? (ratio >= goal ? ("met (>= " + std::to_string(static_cast<int>(goal)) + "x)").c_str()
                                        : ("MISSED (>= " + std::to_string(static_cast<int>(goal)) + "x)").c_str())
                       : "");
  std::fflush(stdout);
}

// Accepted moves of a search: the design differs from the start in that many
// places at most; the engine's searches do not count them.
long moved(const Model& m, const Start& s) {
  long d = 0;
  for (size_t i = 0; i < s.perm.size(); i++) d += m.perm[i] != s.perm[i];
  return d;
}

void run_case(int t) {
  Model m = synthetic_model(kUnits, t);
  OPTIONS probe = bench_options(0, 4);
  m.crit_initial = m.crit_best = m.criterion(probe, m.Cinv);
  set_threads(omp_get_num_procs());
  m.ensure_q();  // once, as optimise does; not part of any timing
  const Start start{m.perm, m.Cinv, m.Y, m.Q, m.crit_best};
  const long old_count = std::clamp(static_cast<long>(4e8 / (static_cast<double>(t) * t)), 200L, 20000L);
  const long long n = kUnits;

  std::printf("\nt = %d treatments, n = %d units, initial A-value %.6f; four-step path uses update4 (descent),\n"
              "update40 (walk, tabu, all threads)\n", t, kUnits, start.crit);
  std::printf("  %-24s %9s %8s %11s | %9s %8s %11s | %8s\n", "", "four-step", "seconds", "proposals/s", "rank-two",
              "seconds", "proposals/s", "speed-up");

  set_threads(1);
  // Early descent: the same first proposals from the start on both paths.
  restore(m, start);
  Timed old_early = cpu_timed([&] { return fourstep_descent(m, probe, old_count, true); });
  const long old_moved = moved(m, start);
  restore(m, start);
  OPTIONS o = bench_options(static_cast<int>(old_count), 4);
  Timed new_early = cpu_timed([&] {
    m.rs(o);
    return FourStepRun{old_count, 0, 0};
  });
  row(("descent, first " + std::to_string(old_count)).c_str(), old_early, new_early, 1.0);
  std::printf("  %-24s (units moved: four-step %ld, rank-two %ld)\n", "", old_moved, moved(m, start));

  // A long descent: the four-step path costs the same per proposal whether
  // it accepts or not, so its early rate stands for the whole run.
  const long long_count = t >= 1000 ? 100000 : 200000;
  restore(m, start);
  o = bench_options(static_cast<int>(long_count), 4);
  Timed new_long = cpu_timed([&] {
    m.rs(o);
    return FourStepRun{long_count, 0, 0};
  });
  const long moved_first = moved(m, start);
  row(("descent, " + std::to_string(long_count)).c_str(), old_early, new_long, 0);
  // The same descent continued: what most of a long search looks like,
  // once moves are rarely accepted.
  const Start settled{m.perm, m.Cinv, m.Y, m.Q, m.crit_best};
  Timed new_next = cpu_timed([&] {
    m.rs(o);
    return FourStepRun{long_count, 0, 0};
  });
  row(("  then " + std::to_string(long_count) + " more").c_str(), old_early, new_next,
      t >= 1000 ? 100 : t >= 400 ? 30 : 0);
  std::printf("  %-24s (units moved: %ld in the first run, %ld in the next)\n", "", moved_first, moved(m, settled));

  // Random walk, P = 0.2.
  restore(m, start);
  o = bench_options(0, 40);
  o.P = 0.2;
  Timed old_walk = cpu_timed([&] { return fourstep_walk(m, o, old_count); });
  const long walk_count = 4 * old_count;
  restore(m, start);
  o.maxit = static_cast<int>(walk_count);
  Timed new_walk = cpu_timed([&] {
    m.shc(o);
    return FourStepRun{walk_count, 0, 0};
  });
  row("randomwalk P = 0.2", old_walk, new_walk, 1.0);
  std::printf("  %-24s (moves accepted by the four-step walk: %ld of %ld)\n", "", old_walk.accepted,
              static_cast<long>(old_walk.proposals));

  // One tabu loop over all pairs.
  std::mt19937 gen(1);
  long long candidates = 0;  // pairs the proposal lets through
  for (int a = 0; a + 1 < kUnits; a++)
    for (int b = a + 1; b < kUnits; b++) candidates += m.swap(a, b, gen, start.perm)[0] >= 0;
  restore(m, start);
  o = bench_options(0, 40);
  const long sample = std::max(200L, old_count / 2);
  Timed old_tabu = cpu_timed([&] { return fourstep_tabu_pairs(m, o, sample); });
  restore(m, start);
  o.maxit = 1;
  o.search = "tabu";
  console_capture_begin();
  Timed new_tabu = cpu_timed([&] {
    m.ts(o);
    return FourStepRun{static_cast<long>(candidates), 0, 0};
  });
  console_capture_end();
  row("tabu loop", old_tabu, new_tabu, t >= 400 && t < 1000 ? 30 : 0);
  std::printf("  %-24s (%lld candidates of %lld pairs; four-step: first %ld, whole loop extrapolated to %.0f s)\n", "",
              candidates, n * (n - 1) / 2, sample, candidates / old_tabu.rate());

  // Random descent with all threads.
  const int all = omp_get_num_procs();
  set_threads(all);
  restore(m, start);
  o = bench_options(0, 40);
  const long per_thread = std::max(50L, old_count / 4);
  Timed old_mt = wall_timed([&] { return fourstep_descent_mt(m, o, per_thread); });
  restore(m, start);
  const long new_per_thread = long_count / 4;
  o.maxit = static_cast<int>(new_per_thread * all);
  Timed new_mt = wall_timed([&] {
    m.rsmt(o);
    return FourStepRun{new_per_thread * all, 0, 0};
  });
  row(("descent, " + std::to_string(all) + " threads").c_str(), old_mt, new_mt, 0);

  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  std::printf("  peak memory %.1f MB; Y and Q add 2 t n = %.1f MB per search chain (%d threads: %.1f MB)\n",
              ru.ru_maxrss / 1024.0, 16.0 * t * kUnits / (1 << 20), all, 16.0 * t * kUnits * all / (1 << 20));
}

// The rank-two searches with and without C's null direction (the mean,
// which no interchange touches): proposals per CPU second, best of four,
// the two variants alternated, each first in every other round.
void run_null_case(int t) {
  Model m = synthetic_model(kUnits, t);
  OPTIONS probe = bench_options(0, 4);
  m.crit_initial = m.crit_best = m.criterion(probe, m.Cinv);
  set_threads(1);
  m.ensure_q();
  // Settle the design first: the proposals of a long search are mostly
  // rejected, where the test's share of a proposal is largest.
  OPTIONS o = bench_options(t >= 1000 ? 50000 : 100000, 4);
  m.rs(o);
  m.ensure_q();
  const Start settled{m.perm, m.Cinv, m.Y, m.Q, m.crit_best};
  // The mean as the set-up finds it: C's null eigenvector, with its rounding.
  Dense<double> C(t, t);
  m.zkWMW(C, m.perm);
  std::vector<double> mean;
  C.evd(-1, 0.0, &mean, false);
  if (mean.size() != static_cast<size_t>(t)) zk_stop("bench_search --null: C has no single null direction\n");
  std::printf("\nt = %d treatments, n = %d units, one thread, best of four\n", t, kUnits);
  std::printf("  %-24s %12s %12s %9s\n", "", "no null dir.", "mean given", "cost");

  auto compare = [&](const char* what, long proposals, const std::function<void()>& search) {
    double best[2] = {1e300, 1e300};
    for (int round = 0; round < 4; round++)
      for (int k = 0; k < 2; k++) {
        const int with = (round + k) % 2;  // each variant first in every other round
        restore(m, settled);
        m.C_null = with ? mean : std::vector<double>();
        const double t0 = thread_seconds();
        search();
        best[with] = std::min(best[with], thread_seconds() - t0);
      }
    std::printf("  %-24s %12.0f %12.0f %8.1f%%\n", what, proposals / best[0], proposals / best[1],
                100.0 * (best[1] / best[0] - 1.0));
    std::fflush(stdout);
  };

  // The judgement alone, on the same pairs, in short blocks alternated
  // between two chains that differ only in the null direction: the best
  // block of each is little disturbed by other processes.
  {
    restore(m, settled);
    m.C_null.clear();
    SearchChain plain(m, o, std::mt19937(1), false);
    m.C_null = mean;
    SearchChain knowing(m, o, std::mt19937(1), false);
    std::mt19937 draw(7);
    std::vector<UnitPair> pairs;
    while (pairs.size() < 4096) {
      const UnitPair p = m.swap(-1, -1, draw, settled.perm);
      if (p[0] >= 0) pairs.push_back(p);
    }
    const int block = 8192;
    double best[2] = {1e300, 1e300}, sink = 0.0;
    for (int round = 0; round < 40; round++)
      for (int k = 0; k < 2; k++) {
        const int with = (round + k) % 2;
        SearchChain& chain = with ? knowing : plain;
        const double t0 = thread_seconds();
        for (int i = 0; i < block; i++) sink += chain.judge(pairs[static_cast<size_t>(i) & 4095]);
        best[with] = std::min(best[with], thread_seconds() - t0);
      }
    std::printf("  %-24s %12.0f %12.0f %8.1f%%   (%.0f / %.0f ns per judgement%s)\n", "judgement alone",
                block / best[0], block / best[1], 100.0 * (best[1] / best[0] - 1.0), 1e9 * best[0] / block,
                1e9 * best[1] / block, sink == 0.123 ? " " : "");
  }

  const long count = t >= 1000 ? 20000 : 50000;
  o = bench_options(static_cast<int>(count), 4);
  compare(("descent, " + std::to_string(count)).c_str(), count, [&] { m.rs(o); });
  OPTIONS w = bench_options(static_cast<int>(count), 40);
  w.P = 0.2;
  compare(("randomwalk P = 0.2, " + std::to_string(count)).c_str(), count, [&] { m.shc(w); });
  std::mt19937 gen(1);
  long long candidates = 0;
  for (int a = 0; a + 1 < kUnits; a++)
    for (int b = a + 1; b < kUnits; b++) candidates += m.swap(a, b, gen, settled.perm)[0] >= 0;
  OPTIONS tabu = bench_options(1, 40);
  tabu.search = "tabu";
  compare("tabu loop", static_cast<long>(candidates), [&] {
    console_capture_begin();
    m.ts(tabu);
    console_capture_end();
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  bool null_check = false;
  for (int i = 1; i < argc; i++) {
    if (std::string(argv[i]) == "--null") {
      null_check = true;
      continue;
    }
    sizes.push_back(std::atoi(argv[i]));
  }
  if (sizes.empty()) sizes = {100, 400, 1000};
  if (null_check) {
    std::printf("bench_search --null: the searches' null-direction test where no interchange touches one\n");
    std::fflush(stdout);
    return run_each_forked(sizes, kUnits, [](int t) {
      start_embedded_r(ZK_R_HOME);
      run_null_case(t);
    });
  }
  std::printf("bench_search: four-step path against the rank-two path, n = %d units, %d cores\n", kUnits,
              omp_get_num_procs());
  std::printf("goals: random descent >= 30x at t = 400 and >= 100x at t = 1000; tabu loop >= 30x at t = 400;\n"
              "early descent and the random walk (many accepted moves) not slower (>= 1x)\n");
  double load[1] = {0.0};
  if (getloadavg(load, 1) == 1 && load[0] > 0.25 * omp_get_num_procs())
    std::printf("WARNING: load average %.1f on %d cores: the all-threads row is not meaningful\n", load[0],
                omp_get_num_procs());
  std::fflush(stdout);
  return run_each_forked(sizes, kUnits, [](int t) {
    start_embedded_r(ZK_R_HOME);
    run_case(t);
  });
}
