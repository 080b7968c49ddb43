// Schur complement of the mixed-model matrix onto the observations, through
// the sequential sparse direct solver.
#include "coord.h"
#include "model.h"
#include "dmumps_instance.h"
#include "footprint.h"
#include "interrupt.h"
#include "parallel.h"
#include "zkerror.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// Order of the Schur complement from which the solver and the BLAS beneath
// it run on the runtime's whole team (see TeamForOrder): below it one thread
// is as fast (bench/README.md has the figures).
constexpr int kThreadedSchurOrder = 5000;

}  // namespace

void Model::zkMumps() {
  int64_t nnz = 0;
  for (const auto& row : M.rows) nnz += static_cast<int64_t>(row.size());
  const int n = S.nrow;
  const int N = M.nrow;

  // Without effects every variable is a Schur variable and the complement is
  // M itself; the solver rejects a Schur block of full order, so take M's
  // entries directly (duplicates add up, as the solver would assemble them).
  if (N == n) {
    const size_t ld = static_cast<size_t>(n);
    std::fill(S.data.begin(), S.data.end(), 0.0);
    for (int r = 0; r < N; r++)
      for (const col_val<double>& e : M.rows[r]) {
        const size_t hi = static_cast<size_t>(std::max(r, e.col));
        const size_t lo = static_cast<size_t>(std::min(r, e.col));
        S.data[hi + lo * ld] += e.val;
      }
    S.mirror_lower();
    return;
  }

  std::vector<int> schur_vars(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) schur_vars[i] = i + 1;
  std::vector<int> null_pivots(static_cast<size_t>(N > 0 ? N : 0), -1);

  TeamForOrder team(n, kThreadedSchurOrder);  // outlives the solver instance
  DmumpsInstance solver;
  DMUMPS_STRUC_C& id = solver.id;
  id.icntl[0] = 6;   // error messages to standard output
  id.icntl[1] = -1;  // no diagnostics or warnings
  id.icntl[2] = -1;  // no global information
  id.icntl[3] = 1;   // errors only
  id.icntl[23] = 1;  // null-pivot detection: singular effect blocks are expected
  // Relative to the matrix, not absolute: a pivot that a large variance
  // ratio makes small (the mean's, once random whole blocks are absorbed)
  // is information, and an absolute floor took it for a null pivot at any
  // scale of the variances. Dependent columns leave pivots of the order of
  // the rounding, far below. Past a ratio of about 1e10 a pivot of
  // information may fall under it, where the accuracy check refuses anyway.
  id.cntl[2] = 1e-10;
  solver.schur_onto(n, schur_vars.data(), S.data.data());

  Coord<double> coo;
  coo.irow.resize(static_cast<size_t>(nnz));
  coo.jcol.resize(static_cast<size_t>(nnz));
  coo.vals.resize(static_cast<size_t>(nnz));
  coo.srvfl2rcv(M);

  id.n = N;
  id.nnz = nnz;
  id.irn = coo.irow.data();
  id.jcn = coo.jcol.data();
  id.a = coo.vals.data();
  id.pivnul_list = null_pivots.data();
  // The solver's phases cannot be interrupted from outside; between them
  // they can, and the instance's guard frees the solver's memory.
  check_interrupt();
  solver.run(1, "analysis");
  // INFOG(16): the analysis's estimate of everything the factorisation
  // takes in core, its real workspace (INFO(8) reals) included, in whole
  // megabytes rounded down: one more covers the rounding.
  const double words = id.info[7] >= 0 ? id.info[7] : -1e6 * id.info[7];
  require_solver_memory((id.infog[15] + 1.0) * (1 << 20), words * sizeof(double), n);
  check_interrupt();
  solver.factorise();
  solver.terminate();

  // The solver fills the lower triangle only.
  S.mirror_lower();
}
