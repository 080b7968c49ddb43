// The searches' four-step path, as the benchmarks compare against it: every
// proposal turns a working copy of the inverse into the proposal's inverse
// by the four rank-one steps (update4 or update40), evaluates the criterion
// on it and copies the accepted inverse back when the move is rejected.
// Each loop works on the model's perm, Cinv and crit_best, as the searches do.
#ifndef ZK_BENCH_FOURSTEP_H
#define ZK_BENCH_FOURSTEP_H

#include "model.h"

struct FourStepRun {
  long proposals = 0, accepted = 0, flagged = 0;
};

// Random descent (update4 when `single_entry`, else update40).
FourStepRun fourstep_descent(Model& m, const OPTIONS& o, long proposals, bool single_entry);
// Random walk accepting a worse move with probability P (update40).
FourStepRun fourstep_walk(Model& m, const OPTIONS& o, long proposals);
// The first `pairs` candidates of a tabu loop over all pairs (update40, the
// design key and both tabu look-ups, the loop's acceptance rule).
FourStepRun fourstep_tabu_pairs(Model& m, const OPTIONS& o, long pairs);
// Random descent with every thread on its own chain, publishing improvements
// to the model under a critical section (update40).
FourStepRun fourstep_descent_mt(Model& m, const OPTIONS& o, long per_thread);
// Random proposals at the model's design, each judged by update40 and
// rejected, with its guard acted on (a flagged proposal is judged by the
// rank-two form, without Q; the model's Y must be built) or ignored; sink
// takes the criteria.
FourStepRun fourstep_guarded_proposals(Model& m, const OPTIONS& o, long proposals, bool guard, double& sink);

#endif
