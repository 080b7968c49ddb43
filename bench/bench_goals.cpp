// The search engine against today's judging path (bench/today.cpp), side by
// side in one process, on the same problems and from the same designs:
//
// 1. settled random descent on one thread (proposals per CPU second, after a
//    descent long enough that moves are rarely accepted): n = 2000 units with
//    t = 100, 400, 1000 treatments, and the two small trials (a 9 x 11 field
//    with 25 treatments, 48 treatments in 3 resolvable replicates); with the
//    memory each search chain holds (T, Y and Q against today's T and Q);
// 2. the multi-thread random descent: proposals per wall second on 1, 2, 3,
//    4 and 8 threads (as many as the machine has), against the single-thread
//    descent, on the small trials and at n = 2000, t = 100 (1M and 4M proposals);
// 3. tabu search with random-walk moves (localSearch 3000, tabuTime 10,
//    P 0.05) on the small trials: proposals per CPU second and the tabu
//    map's size at the end.
//
// Usage: bench_goals [--quick] [--only 1|2|3] [--t T]
//   --quick: shorter runs, t = 1000 left out; --only: that part alone;
//   --t: the settled descent at n = 2000 with T treatments alone
// Every figure is the best of three alternating repeats; on a busy machine
// the multi-thread rows are not meaningful.
#include "console.h"
#include "synthetic.h"
#include "today.h"

#include <cblas.h>
#include <omp.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

bool quick = false;
int only_t = 0;  // --t: that size of the n = 2000 problems alone
const int kRepeats = 3;

double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Design {
  std::vector<int> perm;
  Dense<double> Cinv, Y, Q;
  double crit;
};

Design snapshot(const Model& m) { return {m.perm, m.Cinv, m.Y, m.Q, m.crit_best}; }

void restore(Model& m, const Design& d) {
  m.perm = d.perm;
  m.Cinv = d.Cinv;
  m.Y = d.Y;
  m.Q = d.Q;
  m.crit_best = d.crit;
}

void set_threads(int k) {
  omp_set_num_threads(k);
  openblas_set_num_threads(k);
}

OPTIONS options_for(int maxit) {
  OPTIONS o = bench_options(maxit, 0);
  o.P = 0.05;
  o.localSearch = 3000;
  o.tabuTime = 10;
  o.tabuTimeTol = 0.5;
  return o;
}

// Best rate (count / seconds) of each of two runs, alternated kRepeats
// times from the same design, so that other load hits both alike.
std::pair<double, double> best_rates(Model& m, const Design& from, double count, const std::function<void()>& a,
                                     const std::function<void()>& b, double (*clock)()) {
  double ra = 0.0, rb = 0.0;
  for (int r = 0; r < kRepeats; r++) {
    restore(m, from);
    double t0 = clock();
    a();
    ra = std::max(ra, count / (clock() - t0));
    restore(m, from);
    t0 = clock();
    b();
    rb = std::max(rb, count / (clock() - t0));
  }
  return {ra, rb};
}

struct Problem {
  std::string name;
  std::function<Model()> make;
  bool small;
};

std::vector<Problem> problems(bool with_large) {
  std::vector<Problem> p;
  if (only_t > 0) {
    const int t = only_t;
    if (with_large) p.push_back({"n = 2000, t = " + std::to_string(t), [t] { return synthetic_model(2000, t); }, false});
    return p;
  }
  p.push_back({"9 x 11 field, t = 25", [] { return field_9x11_model(20261213u); }, true});
  p.push_back({"resolvable, t = 48", [] { return resolvable_48_model(20261214u); }, true});
  if (with_large) {
    p.push_back({"n = 2000, t = 100", [] { return synthetic_model(2000, 100); }, false});
    p.push_back({"n = 2000, t = 400", [] { return synthetic_model(2000, 400); }, false});
    if (!quick) p.push_back({"n = 2000, t = 1000", [] { return synthetic_model(2000, 1000); }, false});
  }
  return p;
}

Model ready(const Problem& p) {
  Model m = p.make();
  OPTIONS o = options_for(0);
  m.crit_initial = m.crit_best = m.criterion(o, m.Cinv);
  m.ensure_q();
  return m;
}

double mb(double doubles) { return doubles * sizeof(double) / (1 << 20); }

void settled_descent() {
  std::printf("\n1. Settled random descent, one thread: proposals per CPU second after a descent of the same\n"
              "   length from the start; memory per search chain (T, Y, Q) against today's (T, Q)\n");
  std::printf("  %-22s %9s | %11s %11s %7s  %-14s | %9s %9s\n", "problem", "proposals", "today/s", "engine/s",
              "ratio", "goal", "chain MB", "today MB");
  set_threads(1);
  for (const Problem& p : problems(true)) {
    Model m = ready(p);
    const int t = m.Cinv.nrow, n = static_cast<int>(m.perm.size());
    const long count = p.small ? (quick ? 200000 : 1000000) : t >= 1000 ? 100000 : quick ? 100000 : 200000;
    OPTIONS o = options_for(static_cast<int>(count));
    m.rs(o);  // settles the design
    m.ensure_q();
    const Design settled = snapshot(m);
    auto [old_rate, new_rate] = best_rates(
        m, settled, static_cast<double>(count), [&] { today::descent(m, o, count); }, [&] { m.rs(o); },
        thread_seconds);
    const double ratio = new_rate / old_rate;
    const double goal = t == 400 ? 1.5 : t == 1000 ? 1.25 : 1.0;
    char goal_text[32];
    std::snprintf(goal_text, sizeof goal_text, "%s (>= %.2fx)", ratio >= goal ? "met" : "MISSED", goal);
    std::printf("  %-22s %9ld | %11.0f %11.0f %7.2f  %-14s | %9.2f %9.2f\n", p.name.c_str(), count, old_rate,
                new_rate, ratio, goal_text, mb(static_cast<double>(t) * t + 2.0 * t * n),
                mb(static_cast<double>(t) * t + 1.0 * t * n));
    std::fflush(stdout);
  }
}

void multi_thread_descent() {
  const int cores = omp_get_num_procs();
  std::vector<int> counts;
  for (int k : {1, 2, 3, 4, 8})
    if (k <= cores) counts.push_back(k);
  std::printf("\n2. Multi-thread random descent: proposals per wall second from the start; 'x one' is against the\n"
              "   single-thread descent (goal: 3 threads >= 2.4x); today's multi-thread descent beside it\n");
  std::printf("  %-22s %8s %9s | %11s %7s | %11s %7s\n", "problem", "threads", "proposals", "engine/s", "x one",
              "today/s", "x one");
  // Each thread's chain descends from the start on its own, so the early
  // descent (many accepted moves, each an update of Q) is made once per
  // thread: its share, and so the ratio, depends on the search's length.
  // n = 2000 runs at two lengths: 1M proposals (0.6 s on one thread) and
  // 4M (about the 1 to 2 s of the small trials' 10M).
  std::vector<std::pair<Problem, long>> list;
  for (const Problem& p : problems(false)) list.push_back({p, quick ? 1000000 : 10000000});
  const Problem large{"n = 2000, t = 100", [] { return synthetic_model(2000, 100); }, false};
  list.push_back({large, quick ? 200000 : 1000000});
  if (!quick) list.push_back({large, 4000000});
  for (const auto& [p, count] : list) {
    Model m = ready(p);
    const Design start = snapshot(m);
    OPTIONS o = options_for(static_cast<int>(count));
    o.search_threads = 0;
    // One thread: the single-thread descent, engine and today.
    set_threads(1);
    auto [today_one, engine_one] = best_rates(
        m, start, static_cast<double>(count), [&] { today::descent(m, o, count); }, [&] { m.rs(o); }, wall_seconds);
    std::printf("  %-22s %8s %9ld | %11.0f %7s | %11.0f %7s\n", p.name.c_str(), "1 (rs)", count, engine_one, "1.00",
                today_one, "1.00");
    for (int k : counts) {
      set_threads(k);
      auto [today_k, engine_k] = best_rates(
          m, start, static_cast<double>(count), [&] { today::descent_mt(m, o); }, [&] { m.rsmt(o); }, wall_seconds);
      char mark[16] = "";
      if (k == 3) std::snprintf(mark, sizeof mark, "%s", engine_k / engine_one >= 2.4 ? " met" : " MISSED");
      std::printf("  %-22s %8d %9ld | %11.0f %7.2f | %11.0f %7.2f%s\n", "", k, count, engine_k, engine_k / engine_one,
                  today_k, today_k / today_one, mark);
      std::fflush(stdout);
    }
  }
  set_threads(1);
}

void tabu_rw() {
  std::printf("\n3. Tabu search with random-walk moves (localSearch 3000, tabuTime 10, P 0.05), one thread:\n"
              "   proposals per CPU second and the tabu map's entries at the end (goal: >= 1.3x today)\n");
  std::printf("  %-22s %6s | %11s %11s %7s  %-14s | %9s %9s\n", "problem", "loops", "today/s", "engine/s", "ratio",
              "goal", "today map", "map");
  set_threads(1);
  for (const Problem& p : problems(false)) {
    Model m = ready(p);
    const Design start = snapshot(m);
    const int loops = quick ? 200 : 2000;
    OPTIONS o = options_for(loops);
    o.search = "tabu+rw";
    size_t old_map = 0, new_map = 0;
    const double proposals = static_cast<double>(loops) * o.localSearch;
    auto [old_rate, new_rate] = best_rates(
        m, start, proposals,
        [&] {
          console_capture_begin();
          old_map = today::tabu_rw(m, o);
          console_capture_end();
        },
        [&] {
          console_capture_begin();
          m.tsrw(o);
          const std::string out = console_capture_end();
          const size_t at = out.rfind("Hash table size ");
          new_map = at == std::string::npos ? 0 : std::strtoul(out.c_str() + at + 16, nullptr, 10);
        },
        thread_seconds);
    const double ratio = new_rate / old_rate;
    std::printf("  %-22s %6d | %11.0f %11.0f %7.2f  %-14s | %9zu %9zu\n", p.name.c_str(), loops, old_rate, new_rate,
                ratio, ratio >= 1.3 ? "met (>= 1.3x)" : "MISSED (>= 1.3x)", old_map, new_map);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int only = 0;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--t") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) >= 2 &&
               std::atoi(argv[i + 1]) <= 2000) {
      only_t = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) >= 1 &&
               std::atoi(argv[i + 1]) <= 3) {
      only = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_goals [--quick] [--only 1|2|3] [--t T]\n");
      return 2;
    }
  }
  start_embedded_r(ZK_R_HOME);
  double load[1] = {0.0};
  getloadavg(load, 1);
  std::printf("bench_goals: the search engine against today's judging path, %d cores, load average %.1f%s\n",
              omp_get_num_procs(), load[0], quick ? " (quick)" : "");
  if (load[0] > 0.25 * omp_get_num_procs())
    std::printf("WARNING: the machine is busy: every figure is noisy, the multi-thread rows are not meaningful\n");
  std::fflush(stdout);
  try {
    if (only == 0 || only == 1) settled_descent();
    if (only == 0 || only == 2) multi_thread_descent();
    if (only == 0 || only == 3) tabu_rw();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_goals: %s\n", e.what());
    return 1;
  }
  return 0;
}
