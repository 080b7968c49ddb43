#include "r_initial.h"

#include "console.h"
#include "mtx.h"
#include "rguard.h"
#include "rread.h"
#include "sexp.h"
#include "zkerror.h"

#include <cstring>
#include <string>

namespace {

// x must be an R list to be searched by name.
SEXP as_list(SEXP x, const std::string& what) {
  if (TYPEOF(x) != VECSXP) zk_stop("%s is not a list\n", what.c_str());
  return x;
}

SEXP required(SEXP list, const char* key, const std::string& what) {
  SEXP c = elem(as_list(list, what), key);
  if (c == R_NilValue) zk_stop("%s has no component \"%s\"\n", what.c_str(), key);
  return c;
}

// One value: of a longer vector only the first would be read, the rest passed
// over without a word. The length is read before any element.
void require_one(SEXP c, const char* key, const std::string& what) {
  // A component's "FacNam" may name more than the structure it is looked up
  // under, which is its first.
  if (std::strcmp(key, "FacNam") == 0) return;
  const R_xlen_t n = r_length(c);
  if (n > 1)
    zk_stop("Component \"%s\" of %s has %lld values; it takes one\n", key, what.c_str(), static_cast<long long>(n));
}

// The one string of a character component; a keyword or a name cannot be NA.
std::string first_string(SEXP list, const char* key, const std::string& what) {
  SEXP c = required(list, key, what);
  if (TYPEOF(c) != STRSXP || r_length(c) == 0)
    zk_stop("Component \"%s\" of %s is not a character value\n", key, what.c_str());
  require_one(c, key, what);
  const RText e = r_string_elt(c, 0);
  if (e.na) zk_stop("Component \"%s\" of %s is NA\n", key, what.c_str());
  return e.text;
}

// The first element of a component as an integer, read as R would coerce it
// but without its warnings; an order cannot be NA.
int first_int(SEXP list, const char* key, const std::string& what) {
  SEXP c = required(list, key, what);
  const int t = TYPEOF(c);
  if ((t != LGLSXP && t != INTSXP && t != REALSXP && t != STRSXP) || r_length(c) == 0)
    zk_stop("Component \"%s\" of %s is not a number\n", key, what.c_str());
  require_one(c, key, what);
  const int v = r_integer(c, 0, zk_format("Component \"%s\" of %s", key, what.c_str()));
  if (v == NA_INTEGER) zk_stop("Component \"%s\" of %s is NA\n", key, what.c_str());
  return v;
}

// The first element as a real; only R's NA stands for "none".
double first_real_or(SEXP c, double none, const std::string& what) {
  const double v = r_number(c, 0, what);
  return R_IsNA(v) ? none : v;
}

// R's NA of whatever numeric type the vector holds; a NaN that is not R's NA
// is a value. Elements of a deferred vector may be made on access.
bool first_is_na(SEXP values) {
  bool na = false;
  r_guard([&na, values]() -> SEXP {
    switch (TYPEOF(values)) {
      case REALSXP:
        na = R_IsNA(REAL_ELT(values, 0));
        break;
      case INTSXP:
        na = INTEGER_ELT(values, 0) == NA_INTEGER;
        break;
      case LGLSXP:
        na = LOGICAL_ELT(values, 0) == NA_LOGICAL;
        break;
      default:
        break;
    }
    return R_NilValue;
  });
  return na;
}

// The outer description from the "variance" list of the G parameters gp;
// who names the structure in the G parameters' messages, where in those of
// its initial values.
void outer_info(SEXP gp, const std::string& who, const std::string& where, STR_INFO& outer) {
  const std::string what = "G.Param$variance of " + who;
  SEXP v = required(gp, "variance", "G.Param of " + who);
  SEXP init = required(v, "initial", what);
  get_init(init, outer, where + ", outer model");
  outer.model = first_string(v, "model", what);
  outer.size = first_int(v, "size", what);
  if (r_length(init) == 0) zk_stop("Component \"initial\" of %s is empty\n", what.c_str());
  outer.scale = first_real_or(init, 1.0, "Component \"initial\" of " + what);
}

bool is_known_model(const std::string& model) { return model == "vm" || model == "vrk" || model == "tvrk"; }

// Fetches the known structure of label into known, for a component of
// keyword model and size order: the structure's order is compared before it
// is converted. Every known component of one group receives the same record,
// so two components that need different structures cannot both be served.
struct Sources {
  bool any = false;
  std::string first;
};

void look_up(const std::string& label, int order, const std::string& model, known_struct<double>& known,
             Sources& seen, const std::string& who) {
  fixed_struct.getVmAttr(label, known, order, model);
  if (!seen.any) {
    seen.any = true;
    seen.first = known.source;
  } else if (known.source != seen.first) {
    zk_stop("Variance structure %s needs the known structures %s and %s; one structure can use only one\n",
            who.c_str(), seen.first.c_str(), known.source.c_str());
  }
}

// The element of the G parameters named name, or R's NULL; it must be a list
// when present.
SEXP gp_element(SEXP gp, const std::string& name) {
  SEXP e = elem(gp, name);
  if (e != R_NilValue) as_list(e, "G.Param$" + name);
  return e;
}

// A component's variance model is its function in the formula (a factor's
// "Fun", a str() component's "Fun"); a "model" in its initial values has no
// say. One that differs would be ignored while the user took it for the
// model fitted, so it is refused; one that agrees is taken.
void require_formula_model(SEXP e, const std::string& model, const std::string& who) {
  if (e == R_NilValue) return;
  SEXP m = elem(e, "model");
  if (m == R_NilValue) return;
  const std::string given = first_string(e, "model", "the initial values of " + who);
  if (given != model)
    zk_stop("%s: its initial values give the variance model %s, but the formula gives it %s; a factor's model is "
            "set by its function in the formula (its \"Fun\"), and only the outer model by the initial values' "
            "\"variance\" list\n",
            who.c_str(), given.c_str(), model.c_str());
}

}  // namespace

void get_init(SEXP values, STR_INFO& info, const std::string& who) {
  info.param.clear();
  info.param_type.clear();
  if (values == R_NilValue || r_length(values) == 0 || first_is_na(values)) return;
  const std::string at = who.empty() ? std::string() : who + ": ";
  if (TYPEOF(values) != REALSXP)
    zk_stop("%sInitial values must be real numbers, not of type %s\n", at.c_str(), Rf_type2char(TYPEOF(values)));

  SEXP codes = Rf_getAttrib(values, Rf_install("Tgamma"));
  if (codes == R_NilValue) zk_stop("No Tgamma attribute\n");
  if (TYPEOF(codes) != STRSXP) zk_stop("%sThe Tgamma attribute is not a character vector\n", at.c_str());
  const R_xlen_t n = r_int_length(values, at + "The initial values");
  // One code per value: a value without one, or a code without a value,
  // leaves unsaid which parameter each value is.
  if (r_length(codes) != n)
    zk_stop("%sThe Tgamma attribute has %lld codes for %lld initial values\n", at.c_str(),
            static_cast<long long>(r_length(codes)), static_cast<long long>(n));

  std::vector<double> vals(static_cast<size_t>(n));
  r_guard([&vals, values]() -> SEXP {
    for (size_t i = 0; i < vals.size(); i++) vals[i] = REAL_ELT(values, static_cast<R_xlen_t>(i));
    return R_NilValue;
  });
  // A code per value, read one at a time: a compact vector of them is never
  // made whole.
  std::vector<std::string> types(vals.size());
  for (size_t i = 0; i < types.size(); i++) {
    types[i] = r_string_elt(codes, static_cast<R_xlen_t>(i)).text;
    // A value of another code is no parameter of any model: it would be
    // dropped, and the model told it was never given.
    if (types[i] != "R" && types[i] != "V")
      zk_stop("%sInitial value %zu has the Tgamma code \"%s\"; the codes are R (a correlation) and V (a variance)\n",
              at.c_str(), i + 1, types[i].c_str());
  }
  info.param = std::move(vals);
  info.param_type = std::move(types);
}

void new_single_vmod(SEXP& /*vars*/, SEXP& gp, std::vector<Term*>& terms, std::vector<STR_INFO>& infos,
                     known_struct<double>& known, int random, STR_INFO& outer) {
  if (terms.empty() || !terms[0]) zk_stop("Internal error: no term to describe\n");
  const Term& term = *terms[0];
  if (!random) {
    infos.clear();
    outer.model.clear();
    return;
  }
  // Nothing would give the outer structure a value; the components could
  // only fall back to "Initial" of "Vars".
  if (gp == R_NilValue) zk_stop("No initial values (G.Param) for random term %s\n", term.name.c_str());
  outer_info(gp, term.name, "Structure " + term.name, outer);

  infos.clear();
  infos.resize(term.factors.size());
  Sources seen;
  for (size_t i = 0; i < term.factors.size(); i++) {
    const Factor& f = *term.factors[i];
    STR_INFO& info = infos[i];
    // An at() factor selects records and adds no columns: its component is
    // an identity of order 1, with no parameters of its own.
    if (f.constructor == "at") {
      info.model = "id";
      info.size = 1;
      continue;
    }
    info.model = f.model;
    info.size = f.levels_in_factor;
    if (is_known_model(f.model)) look_up(f.name, info.size, f.model, known, seen, term.name);

    SEXP e = gp_element(gp, f.name);
    require_formula_model(e, f.model, zk_format("Structure %s, factor %s", term.name.c_str(), f.name.c_str()));
    SEXP init = e == R_NilValue ? R_NilValue : elem(e, "initial");
    if (init == R_NilValue) zk_printf("Initial values list component not found for %s\n", f.name.c_str());
    get_init(init, info, zk_format("Structure %s, factor %s", term.name.c_str(), f.name.c_str()));

    if (!f.argv.empty()) info.args.push_back(f.argv[0]);
  }
}

void new_str_vmod(SEXP& call, SEXP& gp, std::vector<STR_INFO>& infos, known_struct<double>& known,
                  STR_INFO& outer) {
  if (gp == R_NilValue) zk_stop("G.Param is NULL for str()\n");
  outer_info(gp, "str()", "str() group", outer);

  as_list(call, "The Call list of str()");
  const int n = r_int_length(call, "The Call list of str()");
  infos.clear();
  infos.resize(static_cast<size_t>(n));
  Sources seen;
  for (int i = 0; i < n; i++) {
    const std::string what = zk_format("element %d of the Call list of str()", i + 1);
    SEXP e = ielem(call, i);
    STR_INFO& info = infos[static_cast<size_t>(i)];
    const std::string name = first_string(e, "FacNam", what);
    info.model = first_string(e, "Fun", what);
    info.size = r_int_length(required(e, "Lvls", what), "Component \"Lvls\" of " + what);
    if (is_known_model(info.model)) look_up(name, info.size, info.model, known, seen, "str()");

    SEXP ge = gp_element(gp, name);
    require_formula_model(ge, info.model, "str() group, component " + name);
    get_init(ge == R_NilValue ? R_NilValue : elem(ge, "initial"), info, "str() group, component " + name);

    SEXP argv = elem(e, "Argv");
    if (argv != R_NilValue && TYPEOF(argv) != STRSXP)
      zk_stop("Component \"Argv\" of %s is not a character vector\n", what.c_str());
    if (argv != R_NilValue) info.args = r_strings(argv, "Component \"Argv\" of " + what);
  }
}
