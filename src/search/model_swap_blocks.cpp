// The legal-interchange table: which pairs of units may exchange their
// allocated W1 rows.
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

}  // namespace

// Units j > k may exchange when they agree exactly (as doubles) in every
// column the swap formula names and unit k has a non-zero value in the
// column "..resolve"; without names every pair of distinct units may.
void Model::swap_blocks(const Formula& swap, const DATA& data) {
  const std::string resolve = "..resolve";
  const std::vector<std::string> names = distinct(swap.factor_names());
  const int n = data.nrow();
  require_memory(static_cast<double>(n) * (static_cast<double>(n) + 1) / 2 * sizeof(int),
                 zk_format("The legal-interchange table of %d units", n));
  Dsym<int> table(n);
  data.colIndex(resolve);  // must be present, even without names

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

  RegionFailure failure;
#pragma omp parallel for schedule(static)
  for (int j = 0; j < n; j++) {
    failure.guard([&] {
      int* row = table.packed.data() + Dsym<int>::index(j, 0);
      row[j] = 0;
      for (int k = 0; k < j; k++) {
        int legal = 1;
        for (const std::vector<double>& c : cols) {
          if (c[j] != c[k] || flag[k] == 0) {
            legal = 0;
            break;
          }
        }
        row[k] = legal;
      }
    });
  }
  failure.rethrow();

  legal_swaps = std::move(table);
}
