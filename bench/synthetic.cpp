#include "synthetic.h"
#include "console.h"
#include "cooll.h"

#define R_INTERFACE_PTRS
#include <Rembedded.h>
#include <Rinterface.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <random>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

namespace {

// AR(1) precision of order n (unit variance scale) minus its projection on
// the mean: Q - Q1 1'Q / (1'Q1). Symmetric, positive semi-definite, S 1 = 0.
Dense<double> projected_ar1_precision(int n, double rho) {
  Dense<double> S(n, n);
  const size_t ld = static_cast<size_t>(n);
  const double c = 1.0 / (1.0 - rho * rho);
  for (int i = 0; i < n; i++) {
    const bool end = i == 0 || i == n - 1;
    S.data[i + i * ld] = c * (end ? 1.0 : 1.0 + rho * rho);
    if (i + 1 < n) {
      S.data[i + 1 + i * ld] = -c * rho;
      S.data[i + (i + 1) * ld] = -c * rho;
    }
  }
  std::vector<double> q1(ld, 0.0);  // Q 1
  double total = 0.0;
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++) q1[i] += S.data[i + j * ld];
  for (double x : q1) total += x;
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++) S.data[i + j * ld] -= q1[i] * q1[j] / total;
  return S;
}

// C = X'SX for the indicator X of treatment(unit) = unit mod t; then its
// Moore-Penrose inverse (C + J/t)^-1 - J/t, since C 1 = 0 and C has rank t - 1.
Dense<double> mp_inverse_of_information(const Dense<double>& S, int t) {
  const int n = S.nrow;
  const size_t ld = static_cast<size_t>(n), lt = static_cast<size_t>(t);
  Dense<double> C(t, t);  // C(a, b) = sum of S(i, k) over units i of a, k of b
  for (int k = 0; k < n; k++)
    for (int i = 0; i < n; i++) C.data[(i % t) + (k % t) * lt] += S.data[i + k * ld];
  const double j = 1.0 / t;
  for (double& x : C.data) x += j;
  C.invert();
  for (double& x : C.data) x -= j;
  C.neqA = t;
  C.rank = t - 1;
  return C;
}

// n units, W1 row r an indicator of treatment treatment_of(r) among t, the
// identity allocation, every pair of units legal, and the duplicate-row codes.
Model indicator_model(int n, int t, const std::function<int(int)>& treatment_of) {
  Model m;
  Cooll<double> list;
  list.nrow = n;
  list.ncol = t;
  for (int r = 0; r < n; r++) list.entries.push_back({r, treatment_of(r), 1.0});
  m.W1.list2scsc(list);
  m.W1.neqA = t;
  m.W1rows.csc2csr(m.W1);
  m.dup_code.assign(static_cast<size_t>(n), 0);
  m.W1rows.row_dups(m.dup_code);
  m.perm = seq0(n);
  m.legal_swaps = Dsym<int>(n);
  for (int i = 0; i < n; i++)
    for (int k = 0; k < i; k++) m.legal_swaps.packed[Dsym<int>::index(i, k)] = 1;
  return m;
}

}  // namespace

Model synthetic_model(int n, int t) {
  Model m = indicator_model(n, t, [t](int r) { return r % t; });
  m.S = projected_ar1_precision(n, 0.6);
  m.Cinv = mp_inverse_of_information(m.S, t);
  return m;
}

Model block_model(int n, int t, int size, unsigned seed) {
  Model m = indicator_model(n, t, [t](int r) { return (r + r / t) % t; });
  m.S = Dense<double>(n, n);
  const size_t ld = static_cast<size_t>(n);
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++) m.S.data[i + j * ld] = (i == j ? 1.0 : 0.0) - (i / size == j / size ? 1.0 / size : 0.0);
  // Treatments joined through shared blocks: the design is connected when
  // they form one component (checked before the decomposition, which would
  // report a disconnected one on the console).
  auto connected = [&] {
    std::vector<int> root(static_cast<size_t>(t));
    for (int k = 0; k < t; k++) root[k] = k;
    std::function<int(int)> find = [&](int k) { return root[k] == k ? k : root[k] = find(root[k]); };
    for (int r = 0; r + 1 < n; r++)
      if (r / size == (r + 1) / size) root[find((m.perm[r] + m.perm[r] / t) % t)] = find((m.perm[r + 1] + m.perm[r + 1] / t) % t);
    int parts = 0;
    for (int k = 0; k < t; k++) parts += find(k) == k;
    return parts == 1;
  };
  std::mt19937 gen(seed);
  for (int attempt = 0; attempt < 1000; attempt++) {
    if (seed != 0) std::shuffle(m.perm.begin(), m.perm.end(), gen);
    if (!connected()) continue;
    Dense<double> C(t, t);
    m.zkWMW(C, m.perm);
    m.Cinv = C;
    if (m.Cinv.evd(-1) <= 0) {
      m.Cinv.neqA = t;
      return m;
    }
  }
  zk_stop("block_model: no connected start\n");
}

namespace {

// Cinv for the model's S, W1 and perm (neqA all treatments), true when the
// design is connected.
bool connected_inverse(Model& m, int t) {
  Dense<double> C(t, t);
  m.zkWMW(C, m.perm);
  m.Cinv = C;
  console_capture_begin();  // a disconnected start is reported on the console
  const int k = m.Cinv.evd(-1);
  console_capture_end();
  m.Cinv.neqA = t;
  return k <= 0;
}

}  // namespace

Model field_9x11_model(unsigned seed) {
  const int rows = 9, cols = 11, n = rows * cols, t = 25;
  Model m = indicator_model(n, t, [](int r) { return r < 96 ? r / 4 : 24; });
  m.S = Dense<double>(n, n);
  const size_t ld = static_cast<size_t>(n);
  // I minus the projection on the row and column spaces (orthogonal but for
  // the mean in a complete grid), units by rows, columns fastest.
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++)
      m.S.data[i + j * ld] = (i == j ? 1.0 : 0.0) - (i / cols == j / cols ? 1.0 / cols : 0.0) -
                             (i % cols == j % cols ? 1.0 / rows : 0.0) + 1.0 / n;
  std::mt19937 gen(seed);
  do std::shuffle(m.perm.begin(), m.perm.end(), gen);
  while (!connected_inverse(m, t));
  return m;
}

Model resolvable_48_model(unsigned seed) {
  const int t = 48, reps = 3, k = 4, n = t * reps;
  Model m = indicator_model(n, t, [t](int r) { return r % t; });
  m.S = Dense<double>(n, n);
  const size_t ld = static_cast<size_t>(n);
  // Blocks lie within replicates: I minus the projection on the blocks.
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++) m.S.data[i + j * ld] = (i == j ? 1.0 : 0.0) - (i / k == j / k ? 1.0 / k : 0.0);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < i; j++) m.legal_swaps.packed[Dsym<int>::index(i, j)] = i / t == j / t;
  std::mt19937 gen(seed);
  do
    for (int r = 0; r < reps; r++) std::shuffle(m.perm.begin() + r * t, m.perm.begin() + (r + 1) * t, gen);
  while (!connected_inverse(m, t));
  return m;
}

Dsym<int> strided_swaps(const Model& m, int stride, int64_t& legal) {
  const int n = static_cast<int>(m.perm.size());
  Dsym<int> table(n);
  legal = 0;
  for (int i = 0; i < n; i++)
    for (int k = i - stride; k >= 0; k -= stride) {
      if (m.W1rows.colind[m.perm[i]] == m.W1rows.colind[m.perm[k]])
        zk_stop("strided_swaps: units %d and %d hold the same treatment\n", k, i);
      table.packed[Dsym<int>::index(i, k)] = 1;
      legal++;
    }
  return table;
}

OPTIONS bench_options(int maxit, int update4) {
  OPTIONS o;
  o.search = "random";
  o.criterion = "avalue";
  o.maxit = maxit;
  o.update4 = update4;
  o.tabuTime = 10;
  o.tabuTimeTol = 0.5;
  return o;
}

int run_each_forked(const std::vector<int>& sizes, int max_t, const std::function<void(int)>& run) {
  int status = 0;
  for (int t : sizes) {
    if (t < 2 || t > max_t) {
      std::fprintf(stderr, "t = %d out of range 2..%d\n", t, max_t);
      return 2;
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
    if (pid == 0) {
      int rc = 0;
      try {
        run(t);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "t = %d: %s\n", t, e.what());
        rc = 1;
      }
      std::fflush(stdout);
      _exit(rc);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) status = 1;
  }
  return status;
}

void start_embedded_r(const char* r_home) {
  setenv("R_HOME", r_home, 0);
  R_SignalHandlers = 0;
  const char* rargs[] = {"R", "--vanilla", "--silent", "--no-save"};
  Rf_initEmbeddedR(4, const_cast<char**>(rargs));
}
