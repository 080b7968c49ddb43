#include "searched_terms.h"

#include "zkerror.h"
#include "zkwarning.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

bool has(const std::vector<std::string>& names, const std::string& s) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

// The first variance model a group's factors carry ("vm", "idh", ...); empty
// when every factor is a plain one ("id") or a constructor (an at() factor
// keeps its keyword as its model, and selects records).
std::string factor_model(const Struc_grp& g) {
  for (const Term* t : g.terms)
    for (const Factor* f : t->factors)
      if (!f->model.empty() && f->model != "id" && f->constructor != "at") return f->model;
  return std::string();
}

// The data columns the search moves, each with the name of the data column
// read (the factor's base name).
using Moved = std::map<int, std::string>;

void warn_formula(const Formula& f, const char* which, const std::vector<std::string>& searched_names,
                  const Moved& moved) {
  for (const Struc_grp* g : f.struc_grps) {
    // A structure named as a searched one is that term's (random) part.
    if (has(searched_names, g->name)) continue;
    for (const Term* t : g->terms) {
      for (const Factor* fac : t->factors) {
        const auto m = fac->constructor == "at" ? moved.end() : moved.find(fac->col_in_data);
        if (m == moved.end()) continue;
        zk_warning("Term %s of the %s formula involves %s, which the search moves, but is not searched itself: its "
                   "effects stay on the plots while %s moves, so the criterion is not that of the model written. "
                   "Give %s in permuteR as well, under the same name, so that it moves with the allocation",
                   t->name.c_str(), which, m->second.c_str(), m->second.c_str(), t->name.c_str());
        break;
      }
    }
  }
}

}  // namespace

void require_random_in_mixed(const Formula& searched, const Formula& mixed, const char* formula) {
  const std::vector<std::string> random = mixed.struc_names();
  for (const Struc_grp* g : searched.struc_grps) {
    if (has(random, g->name)) continue;
    const std::string model = factor_model(*g);
    if (!g->outer_vm && model.empty()) continue;
    const std::string what = g->outer_vm ? std::string("is marked random") : "carries the variance model " + model;
    zk_stop("Term %s of %s %s, but the mixed formula has no random structure %s: it would be searched as a fixed "
            "term and its variance structure left unused. Give %s in mixed as well, with its variance structure, "
            "to search it as a random term, or give it in %s as a plain factor to search it as fixed\n",
            g->name.c_str(), formula, what.c_str(), g->name.c_str(), g->name.c_str(), formula);
  }
}

void warn_unsearched_terms(const Formula& fixed, const Formula& mixed, const Formula& permuteL,
                           const Formula& permuteR, const Formula& swap) {
  std::vector<std::string> searched_names = permuteL.struc_names();
  for (const std::string& s : permuteR.struc_names()) searched_names.push_back(s);
  Moved moved;
  for (const Formula* f : {&permuteL, &permuteR})
    for (const Struc_grp* g : f->struc_grps)
      for (const Term* t : g->terms)
        for (const Factor* fac : t->factors)
          if (fac->constructor != "at" && fac->col_in_data >= 0) moved.emplace(fac->col_in_data, fac->base_name);
  // Two units exchange their allocations only when they agree on every swap
  // factor: those columns never change under the search.
  for (const Struc_grp* g : swap.struc_grps)
    for (const Term* t : g->terms)
      for (const Factor* fac : t->factors) moved.erase(fac->col_in_data);
  warn_formula(fixed, "fixed", searched_names, moved);
  warn_formula(mixed, "mixed", searched_names, moved);
}
