// The four-step interchange updates, kept as the reference that the
// benchmarks compare the searches' rank-two judgement against (no search
// uses them). Each turns the inverse T of allocation perm into the inverse
// for perm with the pair (u, v) applied by four rank-one (Sherman-Morrison)
// steps: removal T += h h'/(s - d), insertion T -= h h'/(s + d), h = T a,
// d = a'h. update40 takes every entry of a W1 row; update41 and update4 only
// a row's lowest column and that column's first stored value (exact on
// indicator designs), update4 in preallocated buffers.
//
// They return true when a step's denominator was not finite or at most 1e-4
// times its s (a removal that drops the rank of C, or rounding noise in its
// place): T is then not to be used.
#ifndef ZK_BENCH_FOURSTEP_UPDATES_H
#define ZK_BENCH_FOURSTEP_UPDATES_H

#include "model.h"

#include <vector>

// Preallocated buffers of the single-entry update update4.
struct WORKSPACE {
  Vsp<double> col_sel;
  std::vector<double> s_kept;
  std::vector<double> a_vec;
  std::vector<double> h_vec;
  std::vector<int> keep_map;
  std::vector<int> kept;  // all 1 between calls
  std::vector<int> kept_rows;
};

// Buffers sized for the model's units and W1 columns.
WORKSPACE workspace_for(const Model& m);

bool update40(Dense<double>& T, Dense<double>& S, Scsc<double>& W1, Scsr<double>& W1rows,
              std::vector<int>& perm, std::vector<int>& pair);
bool update41(Dense<double>& T, Dense<double>& S, Scsc<double>& W1, std::vector<int>& perm,
              std::vector<int>& pair);
bool update4(Dense<double>& T, Dense<double>& S, Scsc<double>& W1, std::vector<int>& perm,
             std::vector<int>& pair, WORKSPACE& wrk);

// True when every W1 row holds at most one stored entry and the values
// within each column are equal: the designs on which the single-entry
// updates are exact (a row without entries enters with nothing).
bool single_entry_design(const Model& m);

// keep_map[kept_rows[k]] = k, every other entry -1; shared out to a team
// from 2^16 rows.
void Pkeep(std::vector<int>& kept_rows, std::vector<int>& keep_map);
// dst[i] = src[i] for i in list.
void resto_f(std::vector<double>& dst, std::vector<double>& src, std::vector<int>& list);

// The updates' BLAS kernels.
// Q := alpha op(x) op(y) + beta Q with x and y single columns; tx = 0, ty = 1
// is the outer-product update.
void opdgemm(std::vector<double>& x, std::vector<double>& y, Dense<double>& Q, double alpha,
             double beta, int tx, int ty);
// y := A x; y must hold A.nrow elements.
void mvprod(Dense<double>& A, std::vector<double>& x, std::vector<double>& y);
// A := A + alpha x x'; A square of order len(x).
void r1updt(std::vector<double>& x, Dense<double>& A, double alpha);
// x'y over the length of x.
double dotProdDD(std::vector<double>& x, std::vector<double>& y);

#endif
