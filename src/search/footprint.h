// One account of a call's memory: the sizes of the call's large allocations,
// which the code that allocates them reads as well, and the stretches of the
// call over which each is held. The call's peak is the largest sum over one
// stretch; it is compared with what the process can get before the set-up's
// first large allocation, so that a request refused on its total takes
// nothing.
//
// What is counted:
// - over the whole call: the legal-interchange table, S, C and its inverse
//   (and C's part from searched random terms, kept for rebuilds);
// - the Schur complement: the solver's own arrays, from its estimate after
//   the analysis (checked then, before the factorisation);
// - the set-up's inverse and the rebuild after a search: a fresh matrix
//   (the rebuild) and the decomposition's arrays with LAPACK's workspace;
// - a search: Y and Q, the first chain's T, Y and Q, and its rebuild of a
//   design whose null space an interchange changes (a candidate inverse,
//   the decomposition's arrays and workspace); a team's further chains are
//   checked when it forms (search_chains);
// - each large array as the address space it takes (large_block_bytes);
// - every stretch: one BLAS buffer for each thread that calls a level-3
//   routine of its own (see kBlasBuffer), and the stacks of the OpenMP
//   team's threads, which the set-up's decompositions and a multi-thread
//   search start: address space mapped but mostly never touched, counted
//   against an address-space limit only.
#ifndef ZK_FOOTPRINT_H
#define ZK_FOOTPRINT_H

#include "zkOptions.h"

#include <string>
#include <vector>

// The sizes a call's memory follows from.
struct CallShape {
  int units = 0;         // n: data rows, the order of S
  int effects = 0;       // t: W1 columns, the order of C
  int fixed_columns = 0; // f: W2's columns without a variance structure
  bool keeps_k = false;  // a searched term is random: C's G^-1 part is kept
  int threads = 1;       // the OpenMP team: the set-up's and a multi-thread search's
};

// OpenBLAS's buffer for one thread's level-3 call (BUFFER_SIZE: 32 << 22
// bytes in the x86_64 builds for several target kernels, 32 << 20 in older
// single-target ones; the larger is taken): the OpenMP build maps one per
// team thread
// when the library loads (already in the process's address space), and one
// more from its pool for each thread that calls a level-3 routine on its
// own: R's thread in the set-up, each search chain's thread in a search (a
// call from inside a parallel region runs on its caller alone). Were that
// mapping refused, the library would retry it for ever inside the call, so
// the account keeps room for it.
inline constexpr double kBlasBuffer = 128.0 * (1 << 20);

// Bytes of the call's large arrays, as the code allocates them.
namespace call_bytes {
// A dense matrix of doubles (S, C, its inverse, a chain's T; Y and Q).
double dense(double rows, double cols);
// The legal-interchange table: the lower triangle of n x n ints.
double legal_table(double units);
// What the Moore-Penrose inverse of an order-t matrix takes beside the
// matrix: evd its eigenvectors and eigenvalues, svd U, V' and the singular
// values, each with LAPACK's workspaces.
double decomposition(const std::string& method, double t);
// The test for C's structural null directions beside an order-t matrix:
// the design's cross-products over the t searched columns and their
// factorisation, the directions it finds and their split by K's null
// space (three t x t), and the searched columns' products with the basis
// of the f fixed columns (f x t). It runs before the decomposition and lets
// its arrays go before that starts, so the larger of the two is held.
double structural(double t, double f);
// The larger of the decomposition and the structural test: what deciding
// and inverting an order-t matrix holds beside it. The decomposition works
// on C scaled and turned to the basis of the directions the structures
// decide, and on the Schur complement of the rest, with that basis beside
// it: two t x t more.
double inversion(const std::string& method, double t, double f);
// The fixed columns by unit (n x f) factorised once per call, and the
// basis of their span kept for the call.
double fixed_factor(double n, double f);
// What a search chain holds: its inverse T and its Y and Q.
double chain(double t, double n);
// A chain's rebuild of a design whose null space an interchange changes:
// the candidate's inverse and its null direction, beside the decomposition.
double null_move(const std::string& method, double t, double f);
}  // namespace call_bytes

// The search chains counted up front: none without a search, else one. A
// multi-thread search forms a team only when it has work for one, and
// checks the memory of each further thread then (team_thread_bytes): the
// call never asks for the memory of a team that may not form, and one that
// cannot get it is smaller.
int search_chains(const OPTIONS& options);
// What each thread of a team beyond the first holds: its chain's T, Y and
// Q and its rebuild of a design whose null space an interchange changes.
double team_thread_bytes(const std::string& method, double t, double n, double f);
// And the address space it maps, mostly untouched: its BLAS buffer (it
// calls level-3 routines of its own) and its stack.
double team_thread_reserve();

// The stretches of a call, and the parts held over each.
enum Stretch : unsigned {
  kSchur = 1u,     // the Schur complement (the solver)
  kInverse = 2u,   // the set-up's Moore-Penrose inverse
  kSearch = 4u,    // the search
  kRebuild = 8u,   // the rebuild after the search
  kWholeCall = 15u
};

struct CallPart {
  std::string name;
  double bytes;
  unsigned held;         // the stretches it is held over
  bool reserve = false;  // address space mapped but mostly never touched
};

// The parts of the call; parts of 0 bytes are left out.
std::vector<CallPart> call_account(const CallShape& shape, const OPTIONS& options);

// The largest sum of the parts held over one stretch.
double call_peak(const std::vector<CallPart>& parts);
// The parts that are reserved address space, held throughout (see
// require_memory with a reserve).
double call_reserve(const std::vector<CallPart>& parts);

// The parts and their bytes, for the message ("S 0.128 GB, ..."): parts of
// a megabyte and more.
std::string parts_text(const std::vector<CallPart>& parts);

// Ends the call when an index of S, C or Q would not fit 32 bits, when the
// decomposition's LAPACK workspace would not, or when the call's peak
// exceeds the memory the process can get; the message lists the parts.
void require_call_memory(const CallShape& shape, const OPTIONS& options);

// After the solver's analysis, before its factorisation: its own estimate of
// what it will take in all (`estimate`), of which `workspace` is the real
// workspace handed to it as a large array. Ends the call, naming the Schur
// complement's order and the parts, when the process cannot get it.
void require_solver_memory(double estimate, double workspace, int order);
// The workspace that require_solver_memory read last (0 before any): the
// account's part for the Schur complement among the large arrays.
double last_solver_workspace();

#endif
