#include "r_formula.h"

#include "helpers.h"
#include "known.h"
#include "mtx.h"
#include "r_initial.h"
#include "rguard.h"
#include "rread.h"
#include "sexp.h"
#include "keyword_table.h"
#include "zkerror.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace {

// ---- reading R values --------------------------------------------------------

bool first_is_na_string(SEXP s) { return r_string_elt(s, 0).na; }

// The first string alone: an at() element's "FacNam" holds a name per level,
// and converting them all to take the first made every look-up cost their
// number.
std::string first_of(SEXP s) { return r_string_elt(s, 0).text; }

// Integer values of x (its first `most` at most), read as R would coerce
// them but without its warnings; none may be NA.
std::vector<int> ints_of(SEXP x, const std::string& what, size_t most = static_cast<size_t>(-1)) {
  const int t = TYPEOF(x);
  if (t != LGLSXP && t != INTSXP && t != REALSXP && t != STRSXP) zk_stop("%s is not numeric\n", what.c_str());
  std::vector<int> v(std::min(static_cast<size_t>(r_int_length(x, what)), most));
  for (size_t i = 0; i < v.size(); i++) {
    v[i] = r_integer(x, static_cast<R_xlen_t>(i), what);
    if (v[i] == NA_INTEGER) zk_stop("%s holds NA\n", what.c_str());
  }
  return v;
}

// A list that elem() can search by name; an unnamed or otherwise malformed
// list would make it stop.
bool searchable(SEXP list) {
  if (TYPEOF(list) != VECSXP) return false;
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  return XLENGTH(list) == 0 || (TYPEOF(names) == STRSXP && XLENGTH(names) >= XLENGTH(list));
}

// The component named key, or R's NULL also when list cannot be searched.
SEXP soft_elem(SEXP list, const char* key) { return searchable(list) ? elem(list, key) : R_NilValue; }

// ---- components of a "Vars" element --------------------------------------------

std::string where(const std::string& vars_name) { return "Vars$" + vars_name; }

SEXP component(SEXP x, const char* key, const std::string& who) {
  if (TYPEOF(x) != VECSXP) zk_stop("%s is not a list\n", where(who).c_str());
  SEXP c = elem(x, key);
  if (c == R_NilValue) zk_stop("%s has no component \"%s\"\n", where(who).c_str(), key);
  return c;
}

// First string of a character component; a name, keyword or call cannot be NA.
std::string first_string(SEXP x, const char* key, const std::string& who) {
  SEXP c = component(x, key, who);
  if (TYPEOF(c) != STRSXP || XLENGTH(c) == 0)
    zk_stop("Component \"%s\" of %s is not a character value\n", key, where(who).c_str());
  // An at() factor's "FacNam" names its levels; every other text is one
  // value, of which a longer vector would have its first read alone.
  if (std::strcmp(key, "FacNam") != 0 && r_length(c) > 1)
    zk_stop("Component \"%s\" of %s has %lld values; it takes one\n", key, where(who).c_str(),
            static_cast<long long>(r_length(c)));
  if (first_is_na_string(c)) zk_stop("Component \"%s\" of %s is NA\n", key, where(who).c_str());
  return first_of(c);
}

std::vector<std::string> all_strings(SEXP c, const char* key, const std::string& who) {
  if (TYPEOF(c) != STRSXP) zk_stop("Component \"%s\" of %s is not a character vector\n", key, where(who).c_str());
  return r_strings(c, zk_format("Component \"%s\" of %s", key, where(who).c_str()));
}

// A function without arguments may leave "Argv" out.
std::vector<std::string> arguments(SEXP x, const std::string& who) {
  if (TYPEOF(x) != VECSXP) zk_stop("%s is not a list\n", where(who).c_str());
  SEXP c = elem(x, "Argv");
  if (c == R_NilValue) return {};
  return all_strings(c, "Argv", who);
}

}  // namespace

// One at() element of "Vars" as read once: an expanded label makes one term
// per level, and reading its level names and codes anew for each of them
// made the reading quadratic in their number.
struct AtLevels {
  SEXP x = nullptr;                          // the "Vars" element read
  std::unordered_map<std::string, size_t> position;  // level name -> its "FacNam" position
  size_t levels = 0;
  std::vector<int> codes;  // "Lvls"
  bool codes_read = false;
  std::string obj;         // its data column, with what the factor reads from it
  int in_data = -1;
  int inAval = 0;
};

namespace {

// The at() element x read into `at` (once: a second call for the same
// element reads nothing).
void read_at(SEXP x, const std::string& who, AtLevels& at) {
  if (at.x == x) return;
  at = AtLevels();
  const std::vector<std::string> levels = all_strings(component(x, "FacNam", who), "FacNam", who);
  at.levels = levels.size();
  for (size_t p = 0; p < levels.size(); p++) at.position.emplace(levels[p], p);
  at.x = x;
}

// Levels are numbered from 1: a code below that selects no record of any
// data, and the term would be empty without a word.
void require_level_code(int code, const std::string& factor) {
  if (code < 1) zk_stop("at() factor %s selects level %d; its levels are numbered from 1\n", factor.c_str(), code);
}

// The level code that an at() factor's level `name` selects: "Lvls" at the
// position of the first "FacNam" entry equal to name; -1 when there is none.
int at_level(SEXP x, const std::string& name, const std::string& who, AtLevels& at) {
  read_at(x, who, at);
  const auto found = at.position.find(name);
  if (found == at.position.end()) return -1;
  const std::string what = "Component \"Lvls\" of " + where(who);
  if (!at.codes_read) {
    // One code per level name is all that is read: a deferred "Lvls" of
    // 2^31 - 1 codes is not copied whole.
    at.codes = ints_of(component(x, "Lvls", who), what, at.levels);
    at.codes_read = true;
  }
  const size_t p = found->second;
  if (p >= at.codes.size())
    zk_stop("%s has %d codes for %d levels\n", what.c_str(), static_cast<int>(at.codes.size()),
            static_cast<int>(at.levels));
  require_level_code(at.codes[p], who);
  return at.codes[p];
}

// The data column a factor reads; a name the data lack is the user's
// mistake, said as such.
void require_column(const DATA& data, const std::string& column, const std::string& factor) {
  if (std::find(data.names.begin(), data.names.end(), column) == data.names.end())
    zk_stop("Factor %s reads data column %s, which the data do not have\n", factor.c_str(), column.c_str());
}

// The design reads a grp() factor's columns consecutively from its first
// argument's; each argument must name the column read in its place.
int grp_columns(const std::vector<std::string>& argv, const std::string& name, const DATA& data) {
  if (argv.empty()) zk_stop("grp() factor %s has no arguments\n", name.c_str());
  int first = -1;
  for (size_t k = 0; k < argv.size(); k++) {
    int j = -1;
    for (size_t c = 0; c < data.names.size() && j < 0; c++)
      if (data.names[c] == argv[k]) j = static_cast<int>(c);
    if (j < 0) zk_stop("grp() factor %s: argument %s is not a data column\n", name.c_str(), argv[k].c_str());
    if (k == 0) first = j;
    if (j != first + static_cast<int>(k))
      zk_stop("grp() factor %s: its arguments must name consecutive data columns; %s does not follow %s\n",
              name.c_str(), argv[k].c_str(), argv[k - 1].c_str());
  }
  return first;
}

// ---- the reader ----------------------------------------------------------------

// The term's factor names: a label holding a formula ("~") is one factor.
std::vector<std::string> pieces_of(const std::string& term) {
  return is_call(term) ? std::vector<std::string>{term} : str_split(term, ":");
}

// State of reading one formula. Groups, terms and factors are held here until
// they pass to their owner, so a failure releases everything made so far.
class Reader {
public:
  Reader(SEXP vars, SEXP random_vars, SEXP initial_values, DATA& data, bool random, const std::string& name)
      : vars_(vars), random_vars_(random_vars), initial_values_(initial_values), data_(data), random_(random),
        name_(name) {}

  void intercept() {
    at_name_.clear();
    std::string name = "(Intercept)";
    std::vector<std::unique_ptr<Factor>> fs;
    fs.emplace_back(factor_info(vars_, name, data_, at_name_));
    plain(make_term(fs, name, 0), R_NilValue);
  }

  void label(const std::string& label, const std::string& group, int seq) {
    if (!group.empty()) find_call(group);
    for (const std::string& term : expandAt(vars_, label, at_name_)) {
      std::vector<std::string> names = pieces_of(term);
      std::vector<std::unique_ptr<Factor>> fs;
      try {
        for (std::string& n : names) fs.emplace_back(factor_info(vars_, n, data_, at_name_, at_levels_));
      } catch (const FactorError& e) {
        throw ZkError((name_.empty() ? zk_format("Term %s: ", label.c_str())
                                     : zk_format("Formula %s, term %s: ", name_.c_str(), label.c_str())) +
                      e.what());
      }
      SEXP gp = random_ ? elem(initial_values_, param_key(names)) : R_NilValue;
      group_term(make_term(fs, term, seq), group, gp);
    }
  }

  // The pending group is completed; the groups pass to formula in order.
  void finish(Formula& formula) {
    close_pending();
    for (auto& g : done_) formula.struc_grps.push_back(g.release());
    done_.clear();
  }

private:
  SEXP vars_;
  SEXP random_vars_;
  SEXP initial_values_;
  DATA& data_;
  bool random_;
  std::string name_;  // the formula's, for messages; may be empty

  std::vector<std::unique_ptr<Struc_grp>> done_;
  std::string pending_name_;  // empty: no group open
  std::unique_ptr<Struc_grp> pending_;
  std::vector<std::unique_ptr<Term>> pending_terms_;
  std::vector<STR_INFO> pending_infos_;
  STR_INFO pending_outer_;
  std::string at_name_;
  AtLevels at_levels_;         // the latest at() element read
  SEXP call_ = R_NilValue;     // the "Call" list of the latest group label
  known_struct<double> known_;  // filled by every lookup, handed to every group

  static std::unique_ptr<Term> make_term(std::vector<std::unique_ptr<Factor>>& fs, const std::string& label,
                                         int seq) {
    std::vector<Factor*> raw;
    for (auto& f : fs) raw.push_back(f.get());
    auto t = std::make_unique<Term>();
    for (auto& f : fs) f.release();  // the term owns them from here on
    t->add_term(raw, label, seq);
    return t;
  }

  // The grouping: only consecutive terms of one str() group share a group.
  void group_term(std::unique_ptr<Term> t, const std::string& group, SEXP gp) {
    if (!group.empty() && group == pending_name_) {
      pending_terms_.push_back(std::move(t));
      return;
    }
    close_pending();
    if (group.empty())
      plain(std::move(t), gp);
    else
      open(group, std::move(t), gp);
  }

  void plain(std::unique_ptr<Term> t, SEXP gp) {
    std::vector<Term*> ts = {t.get()};
    std::vector<STR_INFO> infos;
    STR_INFO outer;
    new_single_vmod(vars_, gp, ts, infos, known_, random_ ? 1 : 0, outer);
    std::vector<std::unique_ptr<Term>> terms;
    terms.push_back(std::move(t));
    complete(std::make_unique<Struc_grp>(), terms, infos, outer);
  }

  void open(const std::string& group, std::unique_ptr<Term> t, SEXP gp) {
    pending_infos_.clear();
    new_str_vmod(call_, gp, pending_infos_, known_, pending_outer_);
    pending_name_ = group;
    pending_ = std::make_unique<Struc_grp>();
    pending_terms_.clear();
    pending_terms_.push_back(std::move(t));
  }

  void close_pending() {
    if (pending_name_.empty()) return;
    check_order();
    pending_name_.clear();
    complete(std::move(pending_), pending_terms_, pending_infos_, pending_outer_);
    pending_terms_.clear();
  }

  void complete(std::unique_ptr<Struc_grp> g, std::vector<std::unique_ptr<Term>>& terms, std::vector<STR_INFO>& infos,
                STR_INFO& outer) {
    std::vector<Term*> raw;
    for (auto& t : terms) raw.push_back(t.get());
    for (auto& t : terms) t.release();  // the group owns them from here on
    terms.clear();
    g->fresh(raw, infos, known_, outer);
    done_.push_back(std::move(g));
  }

  // The rows of a group's variance matrix are its design columns: the orders
  // of its components must multiply to their number.
  void check_order() const {
    if (pending_infos_.empty()) return;
    int64_t order = 1, columns = 0;
    for (const STR_INFO& info : pending_infos_) {
      order *= info.size;
      if (order > INT_MAX || order < 0) break;
    }
    for (const auto& t : pending_terms_) columns += t->size;
    if (order != columns)
      zk_stop("str() group %s: its variance structure has order %lld, its terms have %lld design columns\n",
              pending_name_.c_str(), static_cast<long long>(order), static_cast<long long>(columns));
  }

  // The "Call" list of the group: the "random" attribute's "Vars" element at
  // the position of the first "Vars" element whose first "FacNam" is group.
  void find_call(const std::string& group) {
    const R_xlen_t n = TYPEOF(vars_) == VECSXP ? XLENGTH(vars_) : 0;
    for (R_xlen_t i = 0; i < n; i++) {
      SEXP fac = soft_elem(VECTOR_ELT(vars_, i), "FacNam");
      if (TYPEOF(fac) != STRSXP || XLENGTH(fac) == 0 || first_is_na_string(fac)) continue;
      if (first_of(fac) != group) continue;
      SEXP e = TYPEOF(random_vars_) == VECSXP && i < XLENGTH(random_vars_) ? VECTOR_ELT(random_vars_, i)
                                                                             : R_NilValue;
      SEXP call = soft_elem(e, "Call");
      if (call == R_NilValue) break;
      call_ = call;
      return;
    }
    zk_stop("Cannot find Var$Call component for group %s\n", group.c_str());
  }

  // The name of the term's G parameters in the initial-values list: the
  // factors' first "FacNam" (a level name of an at() expansion as it is)
  // joined by ":".
  std::string param_key(const std::vector<std::string>& names) const {
    std::vector<std::string> keys;
    for (const std::string& n : names) {
      SEXP x = elem(vars_, n);
      keys.push_back(x == R_NilValue ? n : first_string(x, "FacNam", n));
    }
    return implode(keys, ":");
  }
};

// ---- the formula object ----------------------------------------------------------

// One value: a longer attribute is refused before any of it is read.
int intercept_of(SEXP terms_obj) {
  SEXP a = Rf_getAttrib(terms_obj, Rf_install("intercept"));
  if (a == R_NilValue) zk_stop("Terms.obj has no \"intercept\" attribute\n");
  const std::string what = "The \"intercept\" attribute of Terms.obj";
  const std::vector<int> v = ints_of(a, what, 2);
  if (v.empty()) zk_stop("%s is empty\n", what.c_str());
  if (v.size() > 1) zk_stop("%s has %lld values; it takes one\n", what.c_str(), static_cast<long long>(r_length(a)));
  return v[0];
}

}  // namespace

Factor* factor_info(SEXP& vars, std::string& name, DATA& data, std::string& alt_name) {
  AtLevels at;
  return factor_info(vars, name, data, alt_name, at);
}

Factor* factor_info(SEXP& vars, std::string& name, DATA& data, std::string& alt_name, AtLevels& at) {
  FAC_INFO info;
  if (name == "(Intercept)") {
    info.name = info.vars_name = info.base_name = info.constructor = info.call = name;
    info.model = "id";
    info.levels_in_factor = 1;
    info.levels_in_data = 0;
    info.col_in_data = -1;
    return (new Factor)->fresh(info);
  }

  SEXP x = elem(vars, name);
  const bool direct = x != R_NilValue;
  // An empty alternative name would pick up an unnamed element.
  if (!direct && !alt_name.empty()) x = elem(vars, alt_name);
  if (x == R_NilValue)
    throw FactorError(zk_format("Neither %s nor %s found in Vars list\n", name.c_str(), alt_name.c_str()));
  const std::string& who = direct ? name : alt_name;

  const std::string fun = first_string(x, "Fun", who);
  const std::string obj = first_string(x, "Obj", who);
  if (fun == "at") {
    info.levels_in_factor = at_level(x, name, who, at);
    // A name that is no level of the label's at() factor names nothing.
    if (info.levels_in_factor < 0 && !direct)
      throw FactorError(zk_format("Neither %s nor %s found in Vars list\n", name.c_str(), alt_name.c_str()));
    if (info.levels_in_factor < 0)
      zk_stop("Level %s of at() factor %s not found in its FacNam\n", name.c_str(), who.c_str());
    info.name = name;
    info.vars_name = alt_name;
    info.call = name;
  } else {
    info.name = first_string(x, "FacNam", who);
    info.vars_name = name;
    info.call = first_string(x, "Call", who);
    info.levels_in_factor = r_int_length(component(x, "Lvls", who), "Component \"Lvls\" of " + where(who));
  }
  info.base_name = obj;
  info.constructor = fun;
  if (!is_keyword(fun))
    throw FactorError(zk_format("factor %s has function %s, which is not known; the functions of a factor are %s%s\n",
                                who.c_str(), fun.c_str(), keyword_names().c_str(),
                                fun == "own" ? " (own() is given as a component of a str() group)" : ""));
  info.model = is_constructor(fun) ? "id" : fun;
  // The levels of one at() factor share its column: read once for all.
  const bool shared = fun == "at" && at.x == x && at.in_data >= 0 && at.obj == obj;
  info.inAval = shared ? at.inAval : data.inAvalue(obj);
  info.argv = arguments(x, who);

  if (fun == "xpr") {
    info.levels_in_data = info.levels_in_factor;
    info.col_in_data = -1;
  } else if (fun == "grp") {
    info.levels_in_data = info.levels_in_factor;
    info.col_in_data = grp_columns(info.argv, name, data);
  } else {
    require_column(data, obj, info.name);
    info.levels_in_data = shared ? at.in_data : data.uniqueCount(obj);
    info.col_in_data = data.colIndex(obj);
    if (fun == "at" && at.x == x) {
      at.obj = obj;
      at.in_data = info.levels_in_data;
      at.inAval = info.inAval;
    }
  }
  return (new Factor)->fresh(info);
}

// A piece that names no "Vars" element is no at() factor; reading its factor
// reports it.
std::vector<std::string> expandAt(SEXP& vars, std::string label, std::string& at_name) {
  at_name.clear();
  std::vector<std::string> pieces = pieces_of(label);
  for (size_t k = 0; k < pieces.size(); k++) {
    SEXP x = elem(vars, pieces[k]);
    if (x == R_NilValue || first_string(x, "Fun", pieces[k]) != "at") continue;
    at_name = pieces[k];
    const std::vector<std::string> levels = all_strings(component(x, "FacNam", at_name), "FacNam", at_name);
    // Without a level the label would make no term at all.
    if (levels.empty())
      zk_stop("at() factor %s has no levels: its \"FacNam\" is empty; give one name per level selected\n",
              at_name.c_str());
    if (levels.size() == 1) return {label};
    // Two terms of one label would stand for the same level.
    std::unordered_set<std::string> seen;
    for (const std::string& level : levels)
      if (!seen.insert(level).second)
        zk_stop("at() factor %s names level %s twice\n", at_name.c_str(), level.c_str());
    // Nor may two names select one level of the data: their columns would
    // be the same. One code per name is read.
    const std::vector<int> codes =
        ints_of(component(x, "Lvls", at_name), "Component \"Lvls\" of " + where(at_name), levels.size());
    std::unordered_set<int> selected;
    for (const int code : codes) {
      require_level_code(code, at_name);
      if (!selected.insert(code).second)
        zk_stop("at() factor %s selects level %d twice\n", at_name.c_str(), code);
    }
    std::vector<std::string> labels;
    for (const std::string& level : levels) {
      pieces[k] = level;
      labels.push_back(implode(pieces, ":"));
    }
    return labels;
  }
  return {label};
}

void make_formula(Formula& formula, SEXP& formula_object, SEXP& initial_values, DATA& data, const std::string& name) {
  if (TYPEOF(formula_object) != VECSXP) zk_stop("The formula object is not a list\n");
  SEXP vars = elem(formula_object, "Vars");
  if (vars != R_NilValue && TYPEOF(vars) != VECSXP) zk_stop("Component \"Vars\" of the formula object is not a list\n");
  SEXP terms_obj = elem(formula_object, "Terms.obj");
  // The labels and their structure groups are read one at a time: a label
  // that names nothing ends the call without the rest read, and a compact
  // vector of labels is never made whole.
  SEXP label_attr = Rf_getAttrib(terms_obj, Rf_install("term.labels"));
  if (label_attr != R_NilValue && TYPEOF(label_attr) != STRSXP)
    zk_stop("The \"term.labels\" attribute of Terms.obj is not a character vector\n");
  const int n_labels =
      label_attr == R_NilValue ? 0 : r_int_length(label_attr, "The \"term.labels\" attribute of Terms.obj");
  const int intercept = intercept_of(terms_obj);
  formula.intercept = intercept;

  SEXP group_attr = Rf_getAttrib(terms_obj, Rf_install("str.group"));
  const bool random = group_attr != R_NilValue;
  SEXP random_vars = R_NilValue;
  if (random) {
    if (TYPEOF(group_attr) != STRSXP)
      zk_stop("The \"str.group\" attribute of Terms.obj is not a character vector\n");
    // One group per label: more or fewer cannot be right.
    const R_xlen_t n_groups = r_length(group_attr);
    if (n_groups != n_labels)
      zk_stop("The \"str.group\" attribute of Terms.obj has %lld elements for %d term labels\n",
              static_cast<long long>(n_groups), n_labels);
    random_vars = soft_elem(Rf_getAttrib(formula_object, Rf_install("random")), "Vars");
    if (initial_values != R_NilValue && TYPEOF(initial_values) != VECSXP)
      zk_stop("The initial values of the variance parameters are not a list\n");
    // They are found by the structures' names.
    if (initial_values != R_NilValue && !searchable(initial_values))
      zk_stop("The initial values of the variance parameters are a list without names; each element is named by "
              "its structure's term label\n");
  }

  Reader reader(vars, random_vars, random ? initial_values : R_NilValue, data, random, name);
  if (intercept != 0) reader.intercept();
  for (int k = 0; k < n_labels; k++) {
    const std::string label = r_string_elt(label_attr, k).text;
    const int64_t seq = static_cast<int64_t>(intercept) + static_cast<int64_t>(k);
    if (seq > INT_MAX) zk_stop("Term %s: sequence number %lld out of range\n", label.c_str(), (long long)seq);
    reader.label(label, random ? r_string_elt(group_attr, k).text : std::string(), static_cast<int>(seq));
  }
  reader.finish(formula);
}
