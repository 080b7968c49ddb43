// One instance of the sequential sparse direct solver, terminated when the
// guard goes, whatever path leaves the caller, so a failed phase or an
// exception releases the solver's memory too.
#ifndef ZK_DMUMPS_INSTANCE_H
#define ZK_DMUMPS_INSTANCE_H

#include "memory.h"
#include "zkerror.h"

#include <dmumps_c.h>

#include <climits>
#include <cmath>
#include <cstddef>

class DmumpsInstance {
public:
  // `who` prefixes the failure message ("" or, say, "tvrk: ").
  explicit DmumpsInstance(const char* who = "") : id(), who_(who) {
    id.sym = 2;
    id.par = 1;
    id.comm_fortran = kUseCommWorld;
    run(-1, "initialisation");
  }
  ~DmumpsInstance() { terminate(); }
  DmumpsInstance(const DmumpsInstance&) = delete;
  DmumpsInstance& operator=(const DmumpsInstance&) = delete;

  // Runs one phase; a failed phase ends the call here rather than carry on
  // with whatever the solver left behind.
  void run(int job, const char* phase) {
    id.job = job;
    dmumps_c(&id);
    check(phase);
  }

  // The Schur complement onto the variables vars (1-based, n of them),
  // returned as the lower triangle of the dense n x n column-major array
  // schur, on the single process of the sequential solver.
  void schur_onto(int n, int* vars, double* schur) {
    id.icntl[18] = 2;
    id.size_schur = n;
    id.listvar_schur = vars;
    id.schur = schur;
    id.schur_mloc = id.schur_nloc = id.schur_lld = n;
    id.mblock = id.nblock = 100;
    id.nprow = id.npcol = 1;
  }

  // The factorisation (JOB = 2). The analysis sizes the workspace from the
  // pivots it foresees; numerical pivoting can fill in far more (a singular
  // effect block, many units that no effect reaches), and the solver then
  // stops with INFOG(1) = -8 (integer workspace) or -9 (real workspace)
  // and asks for a larger ICNTL(14), the percentage added to its estimate.
  // The factorisation is repeated with that percentage doubled a few times
  // before the failure ends the call.
  // Attempts that may still be repeated keep the solver's error stream
  // closed, so a workspace shortage that a retry cures prints nothing; any
  // failure that ends the call is reported by check() all the same.
  //
  // The real workspace, the solver's largest array (it holds the dense
  // contribution blocks onto the Schur variables), is handed to the solver
  // from large-array storage: left to itself the solver allocates it afresh
  // by 4 KB pages, whose first touch alone cost more than the arithmetic of
  // the Schur complement on virtual machines (see LargeAllocator).
  void factorise() {
    const int stream = id.icntl[0];
    const int analysed = percent();  // the percentage the analysis's estimate includes
    for (int attempt = 0;; attempt++) {
      provide_workspace(analysed);
      id.job = 2;
      id.icntl[0] = attempt < kWorkspaceRetries ? -1 : stream;
      dmumps_c(&id);
      const int info1 = id.infog[0];
      if ((info1 != -8 && info1 != -9) || attempt == kWorkspaceRetries) break;
      id.icntl[13] = 2 * (id.icntl[13] > kDefaultWorkspace ? id.icntl[13] : kDefaultWorkspace);
    }
    id.icntl[0] = stream;
    check("factorisation");
  }

  void terminate() {
    if (!live_) return;
    live_ = false;
    id.job = -2;
    dmumps_c(&id);
  }

  DMUMPS_STRUC_C id;

private:
  static constexpr int kUseCommWorld = -987654;  // the solver's default communicator
  static constexpr int kDefaultWorkspace = 20;   // ICNTL(14) as the solver sets it
  static constexpr int kWorkspaceRetries = 6;    // up to 64 times the first percentage

  // A negative INFOG(1) means the phase failed and left no usable result.
  void check(const char* phase) {
    const int info1 = id.infog[0], info2 = id.infog[1];
    if (info1 < 0) {
      terminate();
      zk_stop("%sMUMPS %s failed: INFOG(1) = %d, INFOG(2) = %d\n", who_, phase, info1, info2);
    }
  }

  // ICNTL(14), the percentage added to the estimated workspace.
  int percent() const { return id.icntl[13] > 0 ? id.icntl[13] : kDefaultWorkspace; }

  // The real workspace for the next factorisation, as the solver would size
  // it itself: the analysis's estimate INFO(8) (negative: in millions)
  // already includes the percentage ICNTL(14) held then (`analysed`), and a
  // repeated attempt grows it to the percentage now. A size past the int
  // range is passed in millions, as the solver's interface asks.
  void provide_workspace(int analysed) {
    const double estimate = id.info[7] >= 0 ? id.info[7] : -1e6 * id.info[7];
    double words = std::ceil(estimate * (100.0 + percent()) / (100.0 + analysed));
    require_memory(words * sizeof(double), zk_format("%sThe solver's workspace", who_));
    int lwk = 0;
    if (words < INT_MAX) {
      lwk = static_cast<int>(words);
    } else {
      const double millions = std::ceil(words / 1e6);
      if (millions > INT_MAX) zk_stop("%sMUMPS workspace of %.3g reals cannot be passed\n", who_, words);
      lwk = -static_cast<int>(millions);
      words = millions * 1e6;
    }
    workspace_.reset();
    workspace_ = make_large_buffer<double>(static_cast<size_t>(words));
    id.wk_user = workspace_.get();
    id.lwk_user = lwk;
  }

  const char* who_;
  bool live_ = true;
  // Released after the solver is terminated: members go after the destructor's body.
  large_buffer<double> workspace_;
};

#endif
