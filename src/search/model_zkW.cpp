#include "model.h"

#include "console.h"
#include "cooll.h"
#include "members.h"
#include "zkerror.h"

#include <algorithm>

namespace {

bool named_in(const std::vector<std::string>& names, const std::string& s) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

void print_map(const std::map<std::string, int>& m) {
  for (const auto& e : m) zk_printf("%s %d\n", e.first.c_str(), e.second);
}

}  // namespace

void Model::zkW(Formula& fixed, Formula& mixed, Formula& permuteL, Formula& permuteR, Formula& hidden, DATA& data,
                int debug) {
  const int pL = permuteL.neq();
  std::vector<std::string> none;
  Cooll<double> A = permuteL.dsgnMatrix(hidden, data, none);

  // Rows whose permuteL part has no twin keep code 0 (see below).
  std::vector<int> left_codes;
  {
    Scsc<double> Acsc;
    Acsc.list2scsc(A);
    Scsr<double> Acsr;
    Acsr.csc2csr(Acsc);
    left_codes.resize(static_cast<size_t>(Acsr.nrow), 0);
    Acsr.row_dups(left_codes);
  }
  const bool has_R = !permuteR.struc_grps.empty();
  if (has_R) {
    Cooll<double> B = permuteR.dsgnMatrix(hidden, data, none);
    A = A.cbind2(B);
  }

  std::vector<FAC_INFO> first;
  permuteL.t_inter(first, 0, 0);
  const int inAval = first.empty() ? 0 : first[0].inAval;
  const int neqA = inAval >= 1 ? inAval : pL;
  // The criterion reads its leading equations from the inverse of order W1's
  // column count; more than that would read past it.
  if (neqA > A.ncol)
    zk_stop("inAval %d of %s exceeds the %d columns of W1\n", inAval, first[0].base_name.c_str(), A.ncol);

  W1.list2scsc(A);
  W1.neqA = neqA;
  W2.neqA = 0;

  std::vector<std::string> excl = permuteL.struc_names();
  if (has_R) {
    const std::vector<std::string> r = permuteR.struc_names();
    excl.insert(excl.end(), r.begin(), r.end());
  }
  A = fixed.dsgnMatrix(hidden, data, excl);
  const bool has_mixed = !mixed.struc_grps.empty();
  if (has_mixed) {
    Cooll<double> B = mixed.dsgnMatrix(hidden, data, excl);
    A = A.cbind2(B);
  }
  W2.list2scsc(A);

  const std::vector<std::string> namesL = permuteL.struc_names();
  for (int g = 0; g < static_cast<int>(namesL.size()); g++) Wmap.insert({namesL[g], permuteL.colWs(g)});
  if (has_R) {
    const std::vector<std::string> namesR = permuteR.struc_names();
    for (int g = 0; g < static_cast<int>(namesR.size()); g++) Wmap.insert({namesR[g], pL + permuteR.colWs(g)});
  }

  int F = 0;
  const std::vector<std::string> namesF = fixed.struc_names();
  const std::vector<int> termsF = fixed.nterms();
  fixed_terms.clear();
  for (int g = 0; g < static_cast<int>(namesF.size()); g++) {
    if (named_in(excl, namesF[g])) continue;
    W2map.insert({namesF[g], fixed.colWs(g)});
    F += fixed.neqs(g);
    for (int t = 0, c = fixed.colWs(g); t < termsF[g]; c += fixed.t_tlev(g, t), t++)
      fixed_terms.push_back({c, c + fixed.t_tlev(g, t)});
  }
  if (has_mixed) {
    const std::vector<std::string> namesM = mixed.struc_names();
    for (int g = 0; g < static_cast<int>(namesM.size()); g++)
      if (!named_in(excl, namesM[g])) W2map.insert({namesM[g], mixed.colWs(g) + F});
  }

  if (debug) {
    zk_printf("W1 is %d X %d; W2 is %d X %d\n", W1.nrow, W1.ncol, W2.nrow, W2.ncol);
    zk_printf("W map:\n");
    print_map(Wmap);
    zk_printf("W2 map:\n");
    print_map(W2map);
    std::vector<int> active;
    for (int r = 0; r < W1.nrow; r++) {
      W1.activeColumns(r, active);
      if (active.size() < 2) continue;
      zk_printf("NOTE: More than one active column in W1 for row %d\n", r + 1);
      for (int j : active) zk_printf(" %d", j);
      zk_printf("\n");
    }
  }

  W1rows.csc2csr(W1);
  // Identical rows are whole W1 rows: two units whose rows differ only in the
  // permuteR columns change C when they exchange them. Code 0 still marks a
  // row whose permuteL part has no twin; any other row carries the code of
  // its group of identical W1 rows, its own 1-based index when it is alone.
  dup_code.assign(static_cast<size_t>(W1rows.nrow), 0);
  W1rows.row_dups(dup_code);
  for (size_t i = 0; i < dup_code.size(); i++)
    if (dup_code[i] == 0 && left_codes[i] != 0) dup_code[i] = static_cast<int>(i) + 1;

  if (debug)
    for (size_t i = 0; i < dup_code.size(); i++) zk_printf("i %d dup %d\n", static_cast<int>(i), dup_code[i]);
}
