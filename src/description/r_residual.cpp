#include "r_residual.h"

#include "mtx.h"
#include "r_initial.h"
#include "rguard.h"
#include "rread.h"
#include "sexp.h"
#include "zkerror.h"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace {

// Everything read here comes from the user's R objects, so each component is
// checked before it is used. what names the list in messages.
SEXP named_list(SEXP x, const std::string& what) {
  if (TYPEOF(x) != VECSXP) zk_stop("%s: not a named list\n", what.c_str());
  if (XLENGTH(x) > 0 && Rf_getAttrib(x, R_NamesSymbol) == R_NilValue)
    zk_stop("%s: not a named list\n", what.c_str());
  return x;
}

SEXP required(SEXP list, const char* key, const std::string& what) {
  SEXP c = elem(list, key);
  if (c == R_NilValue) zk_stop("%s: component \"%s\" is missing\n", what.c_str(), key);
  return c;
}

RText string_elt(SEXP s, R_xlen_t i) { return r_string_elt(s, i); }

// One value: of a longer vector only the first would be read, the rest passed
// over without a word. The length is read before any element.
void require_one(SEXP c, const std::string& what) {
  const R_xlen_t n = r_length(c);
  if (n > 1) zk_stop("%s has %lld values; it takes one\n", what.c_str(), static_cast<long long>(n));
}

// The one string of c; a keyword or a name cannot be NA.
std::string first_string(SEXP c, const std::string& what) {
  if (TYPEOF(c) != STRSXP || XLENGTH(c) == 0) zk_stop("%s is not a character value\n", what.c_str());
  require_one(c, what);
  const RText e = string_elt(c, 0);
  if (e.na) zk_stop("%s is NA\n", what.c_str());
  return e.text;
}

std::string component_string(SEXP list, const char* key, const std::string& what) {
  return first_string(required(list, key, what), zk_format("%s: component \"%s\"", what.c_str(), key));
}

// The one element coerced to integer; a size cannot be NA.
int component_int(SEXP list, const char* key, const std::string& what) {
  SEXP c = required(list, key, what);
  const int t = TYPEOF(c);
  if ((t != LGLSXP && t != INTSXP && t != REALSXP && t != STRSXP) || XLENGTH(c) == 0)
    zk_stop("%s: component \"%s\" is not a number\n", what.c_str(), key);
  require_one(c, zk_format("%s: component \"%s\"", what.c_str(), key));
  const int v = r_integer(c, 0, zk_format("%s: component \"%s\"", what.c_str(), key));
  if (v == NA_INTEGER) zk_stop("%s: component \"%s\" is NA\n", what.c_str(), key);
  return v;
}

// The length of a vector component: a count of values, not a value.
int component_length(SEXP list, const char* key, const std::string& what) {
  SEXP c = required(list, key, what);
  if (!Rf_isVector(c)) zk_stop("%s: component \"%s\" is not a vector\n", what.c_str(), key);
  return r_int_length(c, zk_format("%s: component \"%s\"", what.c_str(), key));
}

// The section's initial values: at least one number, the first being the
// scale (R's NA when the section model has no parameter).
SEXP section_initial(SEXP head, const std::string& what) {
  SEXP c = required(head, "initial", what);
  const int t = TYPEOF(c);
  if (t != LGLSXP && t != INTSXP && t != REALSXP)
    zk_stop("Initial values must be real numbers, not of type %s\n", Rf_type2char(static_cast<SEXPTYPE>(t)));
  if (r_length(c) == 0) zk_stop("%s: component \"initial\" is empty\n", what.c_str());
  return c;
}

double scale_of(SEXP initial, const std::string& what) {
  const double v = r_number(initial, 0, what + ": component \"initial\"");
  return R_IsNA(v) ? 1.0 : v;
}

std::string section_name(SEXP names, R_xlen_t i) {
  return string_elt(names, i).text;
}

// The section's size as its header gives it, read ahead of its dimensions.
int section_size(SEXP head, const std::string& name) {
  const std::string what = "Residual section " + name + " header";
  named_list(head, what);
  return component_int(head, "size", what);
}

// The header as the section's description; head must be a named list.
STR_INFO section_info(SEXP head, const std::string& name) {
  const std::string what = "Residual section " + name + " header";
  named_list(head, what);
  STR_INFO info;
  info.size = component_int(head, "size", what);
  SEXP initial = section_initial(head, what);
  info.scale = scale_of(initial, what);
  info.model = component_string(head, "model", what);
  get_init(initial, info, "Residual section " + name);
  return info;
}

}  // namespace

void make_residual(Residual& residual, SEXP& residual_list, DATA& data) {
  if (TYPEOF(residual_list) != VECSXP) zk_stop("The residual description is not a list\n");
  SEXP cond = Rf_getAttrib(residual_list, Rf_install("conditioning.factor"));
  if (cond == R_NilValue) zk_stop("The residual description has no \"conditioning.factor\" attribute\n");
  residual.cond_factor = first_string(cond, "The \"conditioning.factor\" attribute of the residual description");

  const int n = r_int_length(residual_list, "The residual description");
  SEXP names = Rf_getAttrib(residual_list, R_NamesSymbol);
  if (n > 0 && names == R_NilValue) zk_stop("The residual description has no section names\n");
  int64_t rows = 0;  // the sections' sizes so far
  for (int i = 0; i < n; i++) {
    std::string name = section_name(names, i);
    SEXP element = VECTOR_ELT(residual_list, i);
    if (TYPEOF(element) != VECSXP) zk_stop("Residual section %s is not a list\n", name.c_str());
    const int parts = r_int_length(element, "Residual section " + name);
    if (parts == 0) zk_stop("Residual section %s has no header\n", name.c_str());

    // A section's model and its dimensions' models are as large as their
    // orders: orders the data cannot fill are refused before any is made.
    const int size = section_size(ielem(element, 0), name);
    if (size > 0) rows += size;
    if (rows > data.nrow())
      zk_stop("Rows in R do not match rows in data: the residual sections have at least %lld rows, the data %d\n",
              static_cast<long long>(rows), data.nrow());

    // Held here until the section takes them over, so that a failure on a
    // later dimension releases the earlier ones.
    std::vector<std::unique_ptr<Dimension>> held;
    for (int j = 1; j < parts; j++) {
      SEXP dimension = ielem(element, j);
      const std::string what = zk_format("Residual section %s, element %d", name.c_str(), j + 1);
      if (size > 0 && TYPEOF(dimension) == VECSXP && Rf_getAttrib(dimension, R_NamesSymbol) != R_NilValue) {
        SEXP uniq = elem(dimension, "uniq");
        const R_xlen_t order = uniq == R_NilValue ? 0 : r_length(uniq);
        if (order > size)
          zk_stop("%s: the dimension's order %lld is more than the section's %d rows\n", what.c_str(),
                  static_cast<long long>(order), size);
      }
      held.emplace_back(dim_info(dimension, data, what));
    }
    SEXP head = ielem(element, 0);
    std::vector<Dimension*> dims;
    dims.reserve(held.size());
    for (auto& d : held) dims.push_back(d.release());
    std::unique_ptr<Section> section(new_section(head, dims, name));
    residual.sections.push_back(section.get());
    section.release();
  }
}

Section* new_section(SEXP& head, std::vector<Dimension*>& dims, std::string& name) {
  auto section = std::make_unique<Section>();
  STR_INFO info;
  try {
    info = section_info(head, name);
  } catch (...) {
    // The dimensions were handed over; the unfinished section releases them.
    section->dims = dims;
    throw;
  }
  section->fresh(info, dims, name);
  return section.release();
}

Dimension* dim_info(SEXP& dimension, DATA& data, const std::string& what) {
  named_list(dimension, what);
  FAC_INFO fac;
  STR_INFO str;
  fac.name = component_string(dimension, "facnam", what);
  fac.base_name = fac.name;
  fac.constructor = component_string(dimension, "model", what);
  str.model = fac.constructor;
  fac.levels_in_data = component_length(dimension, "uniq", what);
  str.size = fac.levels_in_data;
  fac.levels_in_factor = component_length(dimension, "levels", what);
  if (std::find(data.names.begin(), data.names.end(), fac.name) == data.names.end())
    zk_stop("%s: factor %s is not a data column\n", what.c_str(), fac.name.c_str());
  fac.col_in_data = data.colIndex(fac.name);
  get_init(required(dimension, "initial", what), str, "Residual dimension " + fac.name);

  auto d = std::make_unique<Dimension>();
  d->fresh(fac, str);
  return d.release();
}
