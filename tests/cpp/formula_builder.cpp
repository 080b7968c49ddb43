/*
 * Builds formula pieces by hand for tests: an id factor description tied to a data column, and
 * groups of terms appended to a Formula.
 */
#include "formula_builder.h"

#include "known.h"

#include <memory>

FAC_INFO id_factor(const DATA& data, const std::string& col, int levels) {
  FAC_INFO f;
  f.name = f.base_name = col;
  f.constructor = "id";
  f.model = "id";
  f.levels_in_factor = f.levels_in_data = levels;
  f.col_in_data = data.colIndex(col);
  f.inAval = data.inAvalue(col);
  return f;
}

void add_group(Formula& F, const std::vector<TermSpec>& terms) {
  std::vector<Term*> ts;
  for (const TermSpec& s : terms) {
    std::vector<Factor*> fs;
    for (const FAC_INFO& i : s.second) fs.push_back((new Factor)->fresh(i));
    // Each term stays in a unique_ptr until it is built, so a throw from add_term frees it.
    auto t = std::make_unique<Term>();
    t->add_term(fs, s.first, 0);
    ts.push_back(t.release());
  }
  auto g = std::make_unique<Struc_grp>();
  std::vector<STR_INFO> none;
  known_struct<double> known;
  STR_INFO outer;
  // Empty structure info, an empty known-structure table and a default outer STR_INFO: the group
  // gets no variance model.
  g->fresh(ts, none, known, outer);
  F.struc_grps.push_back(g.release());
}

void add_term(Formula& F, const std::string& label, const std::vector<FAC_INFO>& factors) {
  add_group(F, {{label, factors}});
}
