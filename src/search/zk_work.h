// The run driver: takes a freshly built Model through the set-up (allocation,
// legal interchanges, designs, residual checks, mixed-model matrix,
// information matrix and its inverse) and into the search.
#ifndef ZK_ZK_WORK_H
#define ZK_ZK_WORK_H

#include "data.h"
#include "members.h"
#include "model.h"
#include "residual.h"
#include "zkOptions.h"

// Leaves the best allocation in model.perm and its criterion in
// model.crit_best; sets options.vm_permute just before the search.
void zk_work(Formula& fixed, Formula& mixed, Formula& permuteL, Formula& permuteR, Formula& swap, Formula& hidden,
             Residual& residual, DATA& data, OPTIONS& options, Model& model);

#endif
