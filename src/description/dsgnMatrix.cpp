#include "dsgnMatrix.h"
#include "interrupt.h"

#include "data.h"
#include "helpers.h"
#include "parseExpr.h"
#include "zkerror.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace {

// The missing-value marker of the data, which str2dble also gives for text
// that is no number.
const double kMarker = -1e-37;

// The record's value in data column j; the column comes from the formula
// reader, so one outside the record is an internal fault, not a user's.
double cell(const std::vector<double>& rec, int j, const std::string& who) {
  if (j < 0 || static_cast<size_t>(j) >= rec.size())
    zk_stop("Internal error: factor %s reads data column %d of %d\n", who.c_str(), j + 1,
            static_cast<int>(rec.size()));
  return rec[static_cast<size_t>(j)];
}

// A level code as the 0-based level index, when it is a whole number in
// 1 .. L; -1 otherwise.
int level_index(double v, int L) {
  if (!(v >= 1.0 && v <= static_cast<double>(L)) || v != std::floor(v)) return -1;
  return static_cast<int>(v) - 1;
}

[[noreturn]] void bad_level(const std::string& who, double v, double mv, int L, int r) {
  if (v == mv) zk_stop("Factor %s: missing level code in record %d\n", who.c_str(), r + 1);
  zk_stop("Factor %s: level code %g in record %d is not a whole number in 1..%d\n", who.c_str(), v, r + 1, L);
}

// A value that enters the design as it stands (a covariate, a grp() column,
// an xpr() operand) cannot be missing: the marker would be read as a value.
double present(double v, const std::string& who, int r) {
  if (v == kMarker) zk_stop("Factor %s: missing value in record %d\n", who.c_str(), r + 1);
  return v;
}

double grp_value(const std::vector<double>& rec, const FAC_INFO& f, int j, int r) {
  const double v = rec[static_cast<size_t>(f.col_in_data + j)];
  if (v == kMarker)
    zk_stop("Factor %s: missing value in data column %s in record %d\n", f.base_name.c_str(),
            f.argv[static_cast<size_t>(j)].c_str(), r + 1);
  return v;
}

// A grp() factor's columns are its arguments' data columns, consecutive from
// its first; it takes one design column per argument.
void check_grp(const FAC_INFO& f, int ncol_data) {
  const int L = f.levels_in_factor;
  if (static_cast<size_t>(L) != f.argv.size())
    zk_stop("grp() factor %s has %d levels but %d arguments\n", f.base_name.c_str(), L,
            static_cast<int>(f.argv.size()));
  if (f.col_in_data < 0 || static_cast<int64_t>(f.col_in_data) + L > ncol_data)
    zk_stop("Internal error: grp() factor %s reads data columns %d to %d of %d\n", f.base_name.c_str(),
            f.col_in_data + 1, f.col_in_data + L, ncol_data);
}

// The entries a term placed for record r (the last ones of the list, from
// position before on) must be numbers: an infinite or NaN entry would only
// surface as a failed decomposition much later.
void require_finite(const std::vector<TRIPLET>& entries, size_t before, const std::string& term, int r) {
  size_t k = entries.size() - before;
  for (auto it = entries.rbegin(); k > 0; ++it, --k)
    if (!std::isfinite(it->val))
      zk_stop("Term %s: design entry %g in record %d is not a finite number\n", term.c_str(), it->val, r + 1);
}

// Stack evaluation of one postfix operator, element by element. Division
// multiplies by the reciprocal, and a zero divisor of either sign counts as
// +0.
void apply_op(char op, const std::vector<double>& a, const std::vector<double>& b, std::vector<double>& out) {
  out.resize(a.size());
  for (size_t k = 0; k < a.size(); k++) {
    switch (op) {
      case '+': out[k] = a[k] + b[k]; break;
      case '-': out[k] = a[k] - b[k]; break;
      case '*': out[k] = a[k] * b[k]; break;
      default: out[k] = a[k] * (1.0 / (b[k] == 0.0 ? 0.0 : b[k])); break;
    }
  }
}

// One named operand of an xpr() term: with L = 1 its value, otherwise the
// indicator of its level code.
std::vector<double> operand_values(Formula& F2, const std::string& name, const FAC_INFO& term_factor,
                                   const std::vector<double>& rec, int r) {
  int g = 0, t = 0;
  F2.find_term(name, g, t);
  std::vector<FAC_INFO> fs;
  F2.t_inter(fs, g, t);
  if (fs.size() != 1) zk_stop("operands in xpr() must be simple terms\n");
  // An intercept or another xpr() term reads no data column.
  if (fs[0].col_in_data < 0)
    zk_stop("xpr(%s): operand %s is a term that reads no data column\n", term_factor.base_name.c_str(),
            name.c_str());
  const std::string who = name + " in xpr(" + term_factor.base_name + ")";
  const double w = cell(rec, fs[0].col_in_data, who);
  const int L = term_factor.levels_in_factor;
  if (L == 1) return {present(w, who, r)};
  std::vector<double> v(static_cast<size_t>(std::max(L, 0)), 0.0);
  const int i = level_index(w, L);
  if (i < 0) bad_level(who, w, kMarker, L, r);
  v[static_cast<size_t>(i)] = 1.0;
  return v;
}

}  // namespace

std::vector<double> xpr_values(Formula& F2, const FAC_INFO& factor, const std::vector<double>& rec, int r) {
  const std::string& expr = factor.base_name;
  const std::vector<std::string> tokens = parseExpr(expr);
  if (tokens.empty()) zk_stop("xpr() expression '%s' does not parse\n", expr.c_str());
  const size_t L = static_cast<size_t>(std::max(factor.levels_in_factor, 0));
  std::vector<std::vector<double>> stack;
  for (const std::string& tok : tokens) {
    const char c = tok.empty() ? '\0' : tok[0];
    if (c == '+' || c == '-' || c == '*' || c == '/') {
      if (stack.size() < 2) zk_stop("xpr() expression '%s' lacks an operand\n", expr.c_str());
      std::vector<double> right = std::move(stack.back());
      stack.pop_back();
      std::vector<double>& left = stack.back();
      std::vector<double> res;
      apply_op(c, left, right, res);
      left = std::move(res);
      continue;
    }
    const double x = str2dble(tok);
    if (x != kMarker)
      stack.emplace_back(L, x);
    else
      stack.push_back(operand_values(F2, tok, factor, rec, r));
  }
  if (stack.size() != 1) zk_stop("xpr() expression '%s' lacks an operator\n", expr.c_str());
  return std::move(stack.back());
}

int xpr(Formula& F2, FAC_INFO& factor, std::vector<double>& rec, int r, int c0, std::vector<TRIPLET>& out) {
  const std::vector<double> v = xpr_values(F2, factor, rec, r);
  int n = 0;
  for (size_t k = 0; k < v.size(); k++)
    if (v[k] != 0.0) {  // a NaN is kept
      out.push_back({r, c0 + static_cast<int>(k), v[k]});
      n++;
    }
  return n;
}

// grp() and xpr() factors enumerate: each of their positions is a column of
// its own with a value of its own, and the term has an entry per combination
// of positions whose product is not zero. Every other factor has one column
// per record (at(), a covariate: its only one; a factor: its level's).
void axb(Formula& F2, Cooll<double>& out, std::vector<FAC_INFO>& factors, std::vector<double>& rec, int r,
         int c0) {
  const int n = static_cast<int>(factors.size());
  const int ncol_data = static_cast<int>(rec.size());
  std::vector<int> L(static_cast<size_t>(n));
  std::vector<char> enumerates(static_cast<size_t>(n), 0);
  for (int i = 0; i < n; i++) {
    const FAC_INFO& f = factors[i];
    L[i] = f.levels_in_factor;
    enumerates[i] = f.constructor == "grp" || f.constructor == "xpr";
    if (f.constructor == "grp") check_grp(f, ncol_data);
  }

  // A record outside an at() level has no entry in the term.
  for (int i = 0; i < n; i++)
    if (factors[i].constructor == "at" && cell(rec, factors[i].col_in_data, factors[i].base_name) != L[i]) return;

  std::vector<int64_t> stride(static_cast<size_t>(n), 1);
  for (int i = n - 2; i >= 0; i--) stride[i] = stride[i + 1] * (factors[i + 1].constructor == "at" ? 1 : L[i + 1]);

  int64_t count = 1;
  std::vector<int> place(static_cast<size_t>(n), 1);
  for (int i = 0; i < n; i++)
    if (enumerates[i]) count *= std::max(L[i], 0);
  for (int j = 1; j < n; j++)
    place[j] = checked_int(static_cast<int64_t>(place[j - 1]) * (enumerates[n - j] ? L[n - j] : 1), "axb");
  checked_int(count, "axb");

  // What does not change between combinations: the fixed factors' values
  // and level indices, the xpr() values. A bad level code is raised only
  // when an entry would use it.
  std::vector<double> fixed_val(static_cast<size_t>(n), 1.0);
  std::vector<int> fixed_idx(static_cast<size_t>(n), 0);
  std::vector<std::vector<double>> xvals(static_cast<size_t>(n));
  int bad = -1;
  int missing = -1;  // a covariate whose value is missing
  for (int i = 0; i < n; i++) {
    const FAC_INFO& f = factors[i];
    if (f.constructor == "xpr") {
      xvals[i] = xpr_values(F2, f, rec, r);
    } else if (f.constructor == "grp" || f.constructor == "at") {
      continue;
    } else if (L[i] == 1) {
      fixed_val[i] = cell(rec, f.col_in_data, f.base_name);
      if (fixed_val[i] == kMarker && missing < 0) missing = i;
    } else {
      fixed_idx[i] = level_index(cell(rec, f.col_in_data, f.base_name), L[i]);
      if (fixed_idx[i] < 0 && bad < 0) bad = i;
    }
  }

  for (int k = 0; k < static_cast<int>(count); k++) {
    const std::vector<int> d = radix(place, k);
    double product = 1.0;
    int64_t offset = 0;
    bool none = false;
    int missing_grp = -1;  // a grp() factor whose value for this combination is missing
    // Every factor is read, also after a zero: a missing value is missing
    // whatever the product, and a marker times 0 would read as "no entry".
    for (int i = 0; i < n; i++) {
      const FAC_INFO& f = factors[i];
      int idx = fixed_idx[i];
      if (f.constructor == "grp") {
        idx = d[i];
        const double v = rec[static_cast<size_t>(f.col_in_data + d[i])];
        if (v == kMarker && missing_grp < 0) missing_grp = i;
        product *= v;
      } else if (f.constructor == "xpr") {
        idx = d[i];
        product *= xvals[i][static_cast<size_t>(d[i])];
      } else if (f.constructor != "at" && L[i] == 1) {
        product *= fixed_val[i];
      }
      if (product == 0.0) none = true;
      offset += stride[i] * idx;
    }
    if (missing >= 0) present(kMarker, factors[missing].base_name, r);
    if (missing_grp >= 0) grp_value(rec, factors[missing_grp], d[missing_grp], r);
    if (none) continue;
    if (bad >= 0) {
      const FAC_INFO& f = factors[bad];
      bad_level(f.base_name, rec[static_cast<size_t>(f.col_in_data)], kMarker, L[bad], r);
    }
    out.entries.push_back({r, c0 + static_cast<int>(offset), product});
  }
}

Cooll<double> Formula::dsgnMatrix(Formula& F2, DATA& data, std::vector<std::string>& excl) {
  Cooll<double> result;
  std::vector<TRIPLET> scratch;
  scratch.reserve(100);
  const std::vector<int> nt = nterms();
  const int nrec = data.nrow();
  const double mv = data.mv_value;
  int64_t ncols = 0;
  const int groups = static_cast<int>(nt.size());

  // What every record reads alike, gathered once: which groups are left out,
  // and each term's factors.
  std::vector<char> skipped(static_cast<size_t>(groups), 0);
  std::vector<std::vector<std::vector<FAC_INFO>>> term_factors(static_cast<size_t>(groups));
  for (int g = 0; g < groups; g++) {
    skipped[g] = !excl.empty() && std::find(excl.begin(), excl.end(), this_struc(g)) != excl.end();
    term_factors[g].resize(static_cast<size_t>(nt[g]));
    for (int t = 0; t < nt[g]; t++) t_inter(term_factors[g][t], g, t);
  }

  InterruptPoll poll;
  for (int r = 0; r < nrec; r++) {
    poll();
    std::vector<double> rec = data.record(r);
    const int ncol_data = static_cast<int>(rec.size());
    int64_t c0 = 0;
    for (int g = 0; g < groups; g++) {
      if (skipped[g]) continue;
      set_colW(g, checked_int(c0, "design columns"));
      for (int t = 0; t < nt[g]; t++) {
        const int size = t_tlev(g, t);
        if (r == 0) ncols += size;
        std::vector<FAC_INFO>& factors = term_factors[g][t];
        const int c = checked_int(c0, "design columns");
        const size_t before = result.entries.size();
        if (factors.size() >= 2) {
          axb(F2, result, factors, rec, r, c);
          c0 += size;
          require_finite(result.entries, before, term(g, t)->name, r);
          continue;
        }
        FAC_INFO& f = factors.at(0);
        const int L = f.levels_in_factor;
        if (f.constructor == "(Intercept)") {
          result.entries.push_back({r, c, 1.0});
          c0 += 1;
        } else if (f.constructor == "at") {
          const double v = cell(rec, f.col_in_data, f.base_name);
          if (v != mv && v == static_cast<double>(L)) result.entries.push_back({r, c, 1.0});
          c0 += 1;
        } else if (f.constructor == "grp") {
          check_grp(f, ncol_data);
          for (int j = 0; j < L; j++) result.entries.push_back({r, c + j, grp_value(rec, f, j, r)});
          c0 += L;
        } else if (f.constructor == "xpr") {
          scratch.clear();
          xpr(F2, f, rec, r, c, scratch);
          result.entries.insert(result.entries.end(), scratch.begin(), scratch.end());
          c0 += L;
        } else if (L == 1) {
          result.entries.push_back({r, c, present(cell(rec, f.col_in_data, f.base_name), f.base_name, r)});
          c0 += 1;
        } else {
          const double v = cell(rec, f.col_in_data, f.base_name);
          const int i = level_index(v, L);
          if (i < 0) bad_level(f.base_name, v, mv, L, r);
          result.entries.push_back({r, c + i, 1.0});
          c0 += std::max(L, 0);
        }
        require_finite(result.entries, before, term(g, t)->name, r);
      }
    }
  }
  result.nrow = nrec;
  result.ncol = checked_int(ncols, "design columns");
  return result;
}
