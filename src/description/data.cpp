/*
 * Wraps an R data frame for the design code: init checks the names, row count, column lengths and
 * the "keep", "rkeep" and "mvUnits" attributes, and only then stores them. Cells are read on
 * demand from INT or REAL columns under r_guard, with missing values read as mv_value, and are
 * never copied in bulk at init. "keep" and "rkeep" stay R vectors read one entry at a time. The
 * lookups by name, the counts and print all go through colVector or record.
 */
#include "data.h"
#include "console.h"
#include "mtx.h"
#include "rguard.h"
#include "rread.h"
#include "sexp.h"
#include "zkerror.h"

#include <algorithm>
#include <cmath>

namespace {

bool is_numeric_column(SEXP col) { return TYPEOF(col) == INTSXP || TYPEOF(col) == REALSXP; }

// One cell of a numeric column, missing values read as `mv`. The element
// accessors read ALTREP columns (compact sequences) without expanding them.
double numeric_cell(SEXP col, R_xlen_t r, double mv) {
  // R_IsNA matches only R's NA, so a plain NaN cell is returned as NaN, not as mv.
  if (TYPEOF(col) == INTSXP) {
    int v = INTEGER_ELT(col, r);
    return v == NA_INTEGER ? mv : static_cast<double>(v);
  }
  double v = REAL_ELT(col, r);
  return R_IsNA(v) ? mv : v;
}

[[noreturn]] void not_numeric(int j, const std::string& name) {
  zk_stop("Data column %d (%s) is neither INT nor REAL; coerce to factor?\n", j + 1, name.c_str());
}

// An integer attribute, held as R holds it: its entries are read one at a
// time when asked for, so a compact vector stays compact.
SEXP int_attribute(SEXP df, const char* name) {
  SEXP a = Rf_getAttrib(df, Rf_install(name));
  // Logical vectors are also accepted, since they hold integers.
  if (TYPEOF(a) != INTSXP && TYPEOF(a) != LGLSXP)
    zk_stop("The data frame's attribute \"%s\" must be an integer vector\n", name);
  return a;
}

// "mvUnits" as integers, each minus 1; a missing number stays missing. Read
// without R's coercion, whose warnings would escape the call. It names
// units: more entries than the data has rows are refused unread.
std::vector<int> mv_units(SEXP df, int rows) {
  SEXP a = Rf_getAttrib(df, Rf_install("mvUnits"));
  if (a == R_NilValue) return {};
  const std::string what = "The data frame's attribute \"mvUnits\"";
  const R_xlen_t n = r_length(a);
  // Checked before any entry is read.
  if (n > rows) zk_stop("%s has %lld entries for %d rows\n", what.c_str(), static_cast<long long>(n), rows);
  std::vector<int> units(static_cast<size_t>(n));
  for (size_t i = 0; i < units.size(); i++) {
    const int u = r_integer(a, static_cast<R_xlen_t>(i), what);
    // Example: c(3, NA) gives {2, NA_INTEGER}.
    units[i] = u == NA_INTEGER ? u : u - 1;
  }
  return units;
}

// NaN after every number and equivalent to every NaN, so that sorting is well
// defined and all NaNs count as one value.
bool nan_last_less(double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; }

}  // namespace

// Every check runs before any member is assigned, so a failing call leaves the object's fields as
// they were.
void DATA::init(SEXP& df) {
  if (TYPEOF(df) != VECSXP) zk_stop("The data must be a data frame\n");

  SEXP nm = Rf_getAttrib(df, R_NamesSymbol);
  if (nm != R_NilValue && TYPEOF(nm) != STRSXP) zk_stop("The data frame's column names are not character\n");
  std::vector<std::string> col_names = r_strings(nm);
  const int n_names = checked_int(static_cast<int64_t>(col_names.size()), "data columns");
  // Columns are taken by the position of their names.
  if (static_cast<R_xlen_t>(n_names) != XLENGTH(df))
    zk_stop("The data frame has %d column names for %lld columns\n", n_names, static_cast<long long>(XLENGTH(df)));

  // Compact row names are expanded by R on access, which allocates.
  SEXP rn = r_guard([&] { return Rf_getAttrib(df, R_RowNamesSymbol); });
  if (rn == R_NilValue) zk_stop("The data frame has no \"row.names\" attribute\n");
  const int n_rows = checked_int(r_length(rn), "data rows");

  // Every read trusts the column to hold a cell for each row.
  for (int j = 0; j < n_names; j++) {
    R_xlen_t len = r_length(VECTOR_ELT(df, j));
    if (len != n_rows)
      zk_stop("Data column %d (%s) has %lld values, but the data has %d rows\n", j + 1,
              col_names[j].c_str(), static_cast<long long>(len), n_rows);
  }

  SEXP k = int_attribute(df, "keep");
  SEXP rk = int_attribute(df, "rkeep");
  const int n_keep = r_int_length(k, "The data frame's attribute \"keep\"");
  const int n_rkeep = r_int_length(rk, "The data frame's attribute \"rkeep\"");
  std::vector<int> units = mv_units(df, n_rows);

  // Keeps the address of the caller's SEXP variable, which must therefore outlive every later
  // read.
  frame = &df;
  names = std::move(col_names);
  dims = {n_rows, n_names};
  keep_count = n_keep;
  keep = k;
  rkeep_count = n_rkeep;
  rkeep = rk;
  mvUnits = std::move(units);
}

SEXP DATA::column(int j) const { return VECTOR_ELT(*frame, j); }

// The element accessors of a deferred (ALTREP) column may allocate or run R
// code, so cells are read under the guard, after the column types are checked.
std::vector<double> DATA::record(int r) const {
  if (r < 0 || r >= nrow()) zk_stop("Internal error: data row %d out of range (%d rows)\n", r, nrow());
  std::vector<double> rec(static_cast<size_t>(ncol()));
  // Column types are checked before the guard, so not_numeric raises outside it.
  for (int j = 0; j < ncol(); j++)
    if (!is_numeric_column(column(j))) not_numeric(j, names[j]);
  double* out = rec.data();
  const int nc = ncol();
  const double mv = mv_value;
  SEXP df = *frame;
  // The lambda captures plain values, not this.
  r_guard([out, nc, mv, df, r]() -> SEXP {
    for (int j = 0; j < nc; j++) out[j] = numeric_cell(VECTOR_ELT(df, j), r, mv);
    return R_NilValue;
  });
  return rec;
}

// Reads the whole record, then picks the columns in the order given; a column out of range stops
// the call.
std::vector<double> DATA::part_record(int r, const std::vector<int>& cols) const {
  std::vector<double> rec = record(r);
  std::vector<double> part(cols.size());
  for (size_t k = 0; k < cols.size(); k++) {
    if (cols[k] < 0 || cols[k] >= ncol())
      zk_stop("Internal error: data column %d out of range (%d columns)\n", cols[k], ncol());
    part[k] = rec[cols[k]];
  }
  return part;
}

double DATA::d_elem(unsigned r, unsigned j) const {
  // Unsigned, so a negative index passed in wraps to a large value and fails this check.
  if (r >= static_cast<unsigned>(nrow()))
    zk_stop("Internal error: data row %u out of range (%d rows)\n", r, nrow());
  if (j >= static_cast<unsigned>(ncol()))
    zk_stop("Internal error: data column %u out of range (%d columns)\n", j, ncol());
  SEXP col = column(static_cast<int>(j));
  if (!is_numeric_column(col))
    zk_stop("Data column %d (%s) is neither INT nor REAL; coerce to factor?", static_cast<int>(j) + 1,
            names[j].c_str());
  double v = 0.0;
  const double mv = mv_value;
  r_guard([&v, col, r, mv]() -> SEXP {
    v = numeric_cell(col, r, mv);
    return R_NilValue;
  });
  return v;
}

int DATA::colIndex(const std::string& name) const {
  for (size_t j = 0; j < names.size(); j++)
    if (names[j] == name) return static_cast<int>(j);
  zk_stop("Internal error: %s not found in data\n", name.c_str());
}

std::vector<int> DATA::colIndices(const std::vector<std::string>& cols) const {
  std::vector<int> idx;
  idx.reserve(cols.size());
  for (const std::string& name : cols) idx.push_back(colIndex(name));
  return idx;
}

std::vector<double> DATA::colVector(const std::string& name) const {
  const int j = colIndex(name);
  SEXP col = column(j);
  std::vector<double> v(static_cast<size_t>(nrow()));
  // A data frame with no rows returns an empty vector whatever the column type.
  if (!v.empty() && !is_numeric_column(col)) not_numeric(j, names[j]);
  double* out = v.data();
  const int n = nrow();
  const double mv = mv_value;
  r_guard([out, n, col, mv]() -> SEXP {
    for (int r = 0; r < n; r++) out[r] = numeric_cell(col, r, mv);
    return R_NilValue;
  });
  return v;
}

std::vector<std::vector<double>> DATA::colVectors(const std::vector<std::string>& cols) const {
  std::vector<int> idx = colIndices(cols);
  // All types are checked before any column is copied, so a bad column fails before any work is
  // done.
  for (int j : idx)
    if (!is_numeric_column(column(j))) not_numeric(j, names[j]);
  std::vector<std::vector<double>> copies;
  copies.reserve(idx.size());
  for (const std::string& name : cols) copies.push_back(colVector(name));
  return copies;
}

// Counts the distinct values, with all NaNs as one and the missing value left out. Example: {2,
// -9, 1, 2} with mv_value -9 sorts to {-9, 1, 2, 2}, leaving 3 distinct values, minus 1 for the
// missing one gives 2.
int DATA::uniqueCount(const std::string& name) const {
  std::vector<double> v = colVector(name);
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end(), nan_last_less);
  const bool has_missing = std::find(v.begin(), v.end(), mv_value) != v.end();
  auto same = [](double a, double b) { return !nan_last_less(a, b) && !nan_last_less(b, a); };
  const int count = static_cast<int>(std::unique(v.begin(), v.end(), same) - v.begin());
  return has_missing ? count - 1 : count;
}

int DATA::levelCount(const std::string& name, int k) const {
  std::vector<double> v = colVector(name);
  // Exact floating comparison against k.
  return static_cast<int>(std::count(v.begin(), v.end(), static_cast<double>(k)));
}

// 0 without a frame or without the attribute; otherwise the attribute's first entry as an integer.
int DATA::inAvalue(const std::string& name) const {
  if (!frame) return 0;
  SEXP a = Rf_getAttrib(elem(*frame, name), Rf_install("inAval"));
  if (a == R_NilValue) return 0;
  const int t = TYPEOF(a);
  if ((t != INTSXP && t != LGLSXP && t != REALSXP && t != STRSXP) || r_length(a) == 0)
    zk_stop("The \"inAval\" attribute of data column %s must be an integer value\n", name.c_str());
  return r_integer(a, 0, "The \"inAval\" attribute of data column " + name);
}

int DATA::is_keep(int i) const {
  if (i < 0 || i >= keep_count)
    zk_stop("Internal error: entry %d of \"keep\" out of range (%d entries)\n", i, keep_count);
  // A positive entry means kept; zero, negative or NA give 0.
  return r_integer(keep, i, "The data frame's attribute \"keep\"") > 0 ? 1 : 0;
}

int DATA::recKeep(int i) const {
  if (i < 0 || i >= rkeep_count)
    zk_stop("Internal error: entry %d of \"rkeep\" out of range (%d entries)\n", i, rkeep_count);
  const int v = r_integer(rkeep, i, "The data frame's attribute \"rkeep\"");
  // 1-based entries become 0-based; NA stays NA.
  return v == NA_INTEGER ? NA_INTEGER : v - 1;
}

// Only the names and dimensions are cleared; frame, "keep", "rkeep" and mvUnits keep their values.
void DATA::clear() {
  dims.clear();
  names.clear();
}

void DATA::print() const {
  zk_printf("RAWDATA\n");
  zk_printf("Dimensions: %d rows x %d columns\n", nrow(), ncol());
  zk_printf("Names:");
  for (const std::string& name : names) zk_printf(" %s", name.c_str());
  zk_printf("\n");
  zk_printf("First 10 records:\n");
  // At most ten rows, each read through record, so a non-numeric column stops the print.
  for (int r = 0; r < std::min(nrow(), 10); r++) {
    for (double v : record(r)) zk_printf(" %8.2f", v);
    zk_printf("\n");
  }
}
