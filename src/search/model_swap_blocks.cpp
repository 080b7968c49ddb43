// The legal-interchange table: which pairs of units may exchange their
// allocated W1 rows.
#include "footprint.h"
#include "interrupt.h"
#include "members.h"
#include "memory.h"
#include "model.h"
#include "parallel.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

// The names in order with repeats dropped: a name checked twice decides nothing new.
std::vector<std::string> distinct(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names)
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  return out;
}

// Units from which the table's rows are shared out to the team. Measured on
// 8 idle cores (field trials, designs phase, one thread against the team):
// 500 units 1.1 ms against 2.0 ms, 1000 2.5 against 3.8, 2000 5.7 against
// 5.8, 5000 26 against 19 ms. Below that the region costs more than the
// rows, and its threads, spinning on afterwards, slowed the serial phases
// that follow (the whole set-up at 500 units: 7.3 ms against 10.5 ms).
constexpr int kThreadedUnits = 5000;

}  // namespace

// Units j > k may exchange when they agree exactly (as doubles) in every
// column the swap formula names and unit k has a non-zero value in the
// column "..resolve"; without names every pair of distinct units may.
void Model::swap_blocks(const Formula& swap, const DATA& data) {
  const std::string resolve = "..resolve";
  const std::vector<std::string> names = distinct(swap.factor_names());
  const int n = data.nrow();
  require_memory(call_bytes::legal_table(n),
                 zk_format("The legal-interchange table of %d units", n));
  // Both are the user's to give: say which is missing, not an internal error.
  auto has_column = [&data](const std::string& name) {
    return std::find(data.names.begin(), data.names.end(), name) != data.names.end();
  };
  if (!has_column(resolve))
    zk_stop("The data have no column \"..resolve\", which says which units may be interchanged\n");
  for (const std::string& name : names)
    if (!has_column(name)) zk_stop("Factor %s of the swap formula is not a data column\n", name.c_str());
  Dsym<int> table(n);

  // The region's threads read plain copies of the columns: every name and
  // column type is checked here, on R's thread, and no worker touches R.
  std::vector<std::vector<double>> cols;
  std::vector<double> flag;  // the "..resolve" column
  if (!names.empty()) {
    std::vector<std::string> wanted = names;
    wanted.push_back(resolve);
    cols = data.colVectors(wanted);
    flag = std::move(cols.back());
    cols.pop_back();
  }

  // Row j of the table is built by whole passes over units k < j (first the
  // "..resolve" flag, then one pass per named column), which the compiler
  // turns into vector instructions.
  std::vector<int> allowed;  // "..resolve" non-zero, as 0/1
  allowed.reserve(flag.size());
  for (double f : flag) allowed.push_back(f != 0 ? 1 : 0);
  // Rows go out round-robin in blocks: row j costs j, so whole blocks of
  // the triangle would leave the primary thread, the one that may poll for
  // an interrupt, idle after the cheapest rows. An interrupt stops the team
  // through the region's failure flag.
  constexpr int kRowBlock = 64;
  InterruptPoll poll;
  TeamForOrder team(n, kThreadedUnits);
  RegionFailure failure;
#pragma omp parallel for schedule(static, kRowBlock)
  for (int j = 0; j < n; j++) {
    if (failure.failed()) continue;
    failure.guard([&] {
      if (omp_get_thread_num() == 0) poll();
      int* row = table.packed.data() + Dsym<int>::index(j, 0);
      row[j] = 0;
      if (cols.empty()) {
        std::fill(row, row + j, 1);
        return;
      }
      const int* ok = allowed.data();
      for (int k = 0; k < j; k++) row[k] = ok[k];
      for (const std::vector<double>& c : cols) {
        const double* v = c.data();
        const double here = v[j];
        for (int k = 0; k < j; k++) row[k] &= static_cast<int>(v[k] == here);
      }
    });
  }
  failure.rethrow();

  legal_swaps = std::move(table);
}
