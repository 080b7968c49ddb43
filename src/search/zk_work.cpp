#include "zk_work.h"

#include "console.h"
#include "footprint.h"
#include "helpers.h"
#include "interrupt.h"
#include "parallel.h"
#include "searched_terms.h"
#include "zkerror.h"

#include <algorithm>
#include <cstdint>

namespace {

void stamp(const OPTIONS& options, const char* label) {
  if (!options.verbose && !options.debug) return;
  zk_printf("%s", label);
  time_now();
}

// Every section must have as many dimensions as the first, and the sections
// together must cover exactly the data's rows.
void check_residual(const Residual& residual, const DATA& data) {
  const int n = static_cast<int>(residual.sections.size());
  for (int s = 1; s < n; s++)
    if (residual.get_s_dim(s) != residual.get_s_dim(0)) zk_stop("Inconsistent number of dimensions in residual\n");
  // Summed wide: sizes near INT_MAX must not wrap into a matching total.
  int64_t rows = 0;
  for (int s = 0; s < n; s++) rows += residual.get_s_size(s);
  if (rows != data.nrow())
    zk_stop("Rows in R do not match rows in data: the residual sections have %lld rows, the data %d\n",
            static_cast<long long>(rows), data.nrow());
}

// The sizes the set-up's matrices follow from, read off the formulas: W1
// takes permuteL's columns, then permuteR's; a mixed structure that is also
// searched puts its G^-1 into C, which is then kept for rebuilds.
CallShape call_shape(const Formula& fixed, const Formula& mixed, const Formula& permuteL, const Formula& permuteR,
                     const DATA& data) {
  CallShape shape;
  shape.units = data.nrow();
  shape.effects = checked_int(static_cast<int64_t>(permuteL.neq()) + permuteR.neq(), "W1 columns");
  std::vector<std::string> searched = permuteL.struc_names();
  for (const std::string& s : permuteR.struc_names()) searched.push_back(s);
  for (const std::string& s : mixed.struc_names())
    if (std::find(searched.begin(), searched.end(), s) != searched.end()) shape.keeps_k = true;
  // W2's columns without a variance structure: the fixed formula's, and any
  // of the mixed formula's that no structure covers.
  int64_t fixed_columns = static_cast<int64_t>(fixed.neq()) + mixed.neq();
  for (int g = 0; g < static_cast<int>(mixed.struc_names().size()); g++) fixed_columns -= mixed.neqs(g);
  shape.fixed_columns = checked_int(std::max<int64_t>(fixed_columns, 0), "W2 columns");
  shape.threads = ThreadScope::ceiling();
  return shape;
}

}  // namespace

void zk_work(Formula& fixed, Formula& mixed, Formula& permuteL, Formula& permuteR, Formula& swap, Formula& hidden,
             Residual& residual, DATA& data, OPTIONS& options, Model& model) {
  // The equation count and the vm flag come from permuteL's first structure
  // group: without one there is nothing to search.
  if (permuteL.struc_grps.empty()) zk_stop("The permuteL formula has no terms\n");
  require_random_in_mixed(permuteL, mixed, "permuteL");
  require_random_in_mixed(permuteR, mixed, "permuteR");
  warn_unsearched_terms(fixed, mixed, permuteL, permuteR, swap);

  // Everything the call will hold at once is counted from sizes before the
  // first of it is allocated: a request refused on its total takes nothing.
  require_call_memory(call_shape(fixed, mixed, permuteL, permuteR, data), options);
  etime(1);
  model.perm_init(data);
  model.swap_blocks(swap, data);
  if (options.debug == 2) {
    zk_printf("Legal swaps:\n");
    model.legal_swaps.print(" %d");
  }
  stamp(options, "Done swap blocks: ");
  check_interrupt();

  model.zkW(fixed, mixed, permuteL, permuteR, hidden, data, options.debug);
  stamp(options, "Done design matrix (zkW): ");
  // The A-value is a mean over pairs of A-equations, the PEV over the
  // equations: refused here rather than returned as not-a-number after the
  // whole set-up.
  if (options.criterion == "avalue" && model.W1.neqA < 2)
    zk_stop("Criterion avalue needs at least 2 A-equations, %d given\n", model.W1.neqA);
  if (options.criterion == "pev" && model.W1.neqA < 1)
    zk_stop("Criterion pev needs at least 1 A-equation, %d given\n", model.W1.neqA);
  if (options.debug == 3) {
    model.W1.print("%2.0lf");
    model.W2.print("%2.0lf");
  }

  // After the design matrices were printed as the request gave them.
  model.centre_covariates(mixed, options.design == 1);
  check_residual(residual, data);
  check_interrupt();

  etime(1);
  model.ssp(residual);
  stamp(options, "Done SSP: ");
  check_interrupt();

  model.zkC(mixed, options);
  model.require_accurate(options);
  stamp(options, "--> finished set-up: ");
  check_interrupt();

  options.vm_permute = permuteL.is_vm();
  model.optimise(options);
}
