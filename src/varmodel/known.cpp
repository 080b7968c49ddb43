#include "known.h"

#include "dsym.h"
#include "rconvert.h"
#include "rguard.h"
#include "rread.h"
#include "sexp.h"
#include "ssym.h"
#include "zkerror.h"

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

Known<double> fixed_struct;

namespace {

// The names of a list, one per element; a list without them cannot say which
// structure or label an element is.
std::vector<std::string> names_of(SEXP list, const char* what) {
  const R_xlen_t n = Rf_xlength(list);
  std::vector<std::string> out;
  if (n == 0) return out;
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP || Rf_xlength(names) < n)
    zk_stop("Known structures: the elements of \"%s\" have no names\n", what);
  std::vector<const char*> texts(static_cast<size_t>(n));
  R_xlen_t missing = -1;
  r_guard([&texts, &missing, names, n]() -> SEXP {
    for (R_xlen_t i = 0; i < n; i++) {
      SEXP e = STRING_ELT(names, i);
      if (e == NA_STRING && missing < 0) missing = i;
      texts[i] = CHAR(e);
    }
    return R_NilValue;
  });
  out.assign(texts.begin(), texts.end());
  // A structure or label without a name cannot be looked up, and an empty
  // one would answer every label that "info" lacks.
  for (size_t i = 0; i < out.size(); i++)
    if (static_cast<R_xlen_t>(i) == missing || out[i].empty())
      zk_stop("Known structures: element %zu of \"%s\" has no name\n", i + 1, what);
  return out;
}

// "obj" or "info": a list, or R's NULL for none.
SEXP list_component(SEXP x, const char* what) {
  SEXP c = elem(x, what);
  if (c != R_NilValue && TYPEOF(c) != VECSXP) zk_stop("Known structures: \"%s\" is not a list\n", what);
  return c;
}

// A component of the description of label; it must be present.
SEXP component(SEXP info, const std::string& label, const char* comp) {
  SEXP c = elem(info, comp);
  if (c == R_NilValue) zk_stop("Known structure %s: \"%s\" is missing\n", label.c_str(), comp);
  if (Rf_xlength(c) == 0) zk_stop("Known structure %s: \"%s\" is empty\n", label.c_str(), comp);
  return c;
}

// The first string of a character component; NA is refused where the text
// is a key.
std::string text(SEXP info, const std::string& label, const char* comp, bool na_ok) {
  SEXP c = component(info, label, comp);
  if (TYPEOF(c) != STRSXP) zk_stop("Known structure %s: \"%s\" is not a character value\n", label.c_str(), comp);
  const RText e = r_string_elt(c, 0);
  if (e.na && !na_ok) zk_stop("Known structure %s: \"%s\" is NA\n", label.c_str(), comp);
  return e.text;
}

// A component that R can coerce to a number: logical, integer, real or text.
SEXP number(SEXP info, const std::string& label, const char* comp) {
  SEXP c = component(info, label, comp);
  switch (TYPEOF(c)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case STRSXP:
      return c;
    default:
      zk_stop("Known structure %s: \"%s\" is of type %s, not a number\n", label.c_str(), comp,
              Rf_type2char(TYPEOF(c)));
  }
}

// A flag that chooses the conversion: a missing value cannot choose.
int flag(SEXP info, const std::string& label, const char* comp) {
  SEXP c = number(info, label, comp);
  const int v = r_integer(c, 0, zk_format("Known structure %s: \"%s\"", label.c_str(), comp));
  if (v == NA_INTEGER) zk_stop("Known structure %s: \"%s\" is NA\n", label.c_str(), comp);
  return v;
}

double real(SEXP info, const std::string& label, const char* comp) {
  SEXP c = number(info, label, comp);
  return r_number(c, 0, zk_format("Known structure %s: \"%s\"", label.c_str(), comp));
}

std::array<int, 2> two_ints(SEXP info, const std::string& label, const char* comp) {
  SEXP c = number(info, label, comp);
  if (Rf_xlength(c) < 2) zk_stop("Known structure %s: \"%s\" needs two values\n", label.c_str(), comp);
  const std::string what = zk_format("Known structure %s: \"%s\"", label.c_str(), comp);
  return {r_integer(c, 0, what), r_integer(c, 1, what)};
}

// The description of one structure; the caller adds the matrix.
template <typename T>
known_struct<T> describe(SEXP info, const std::string& label) {
  if (TYPEOF(info) != VECSXP) zk_stop("Known structure %s: its \"info\" element is not a list\n", label.c_str());
  known_struct<T> ks;
  text(info, label, "Source", false);  // read into the labels later; checked before anything is stored
  ks.singG = text(info, label, "singG", true);
  ks.inverse = flag(info, label, "inverse");
  ks.tolvane = flag(info, label, "tolvane");
  ks.logdet = real(info, label, "logdet");
  ks.geneticGroups = two_ints(info, label, "geneticGroups");
  return ks;
}

// The description of structure name: the "info" elements whose "Source"
// names it (srcs[j] is that of element j). Several labels may share one
// structure, but one matrix cannot be converted two ways: they must agree on
// the flags that choose the conversion.
template <typename T>
known_struct<T> description_of(SEXP info, const std::vector<std::string>& labels,
                               const std::vector<std::string>& srcs, const std::string& name) {
  known_struct<T> ks;
  int first = -1;
  for (size_t j = 0; j < srcs.size(); j++) {
    if (srcs[j] != name) continue;
    known_struct<T> d = describe<T>(VECTOR_ELT(info, static_cast<R_xlen_t>(j)), labels[j]);
    if (first < 0) {
      ks = d;
      first = static_cast<int>(j);
    } else if (d.inverse != ks.inverse || d.tolvane != ks.tolvane) {
      zk_stop("Known structure %s: labels %s and %s give it different \"inverse\" or \"tolvane\"\n", name.c_str(),
              labels[first].c_str(), labels[j].c_str());
    }
  }
  if (first < 0) zk_stop("Known structure %s: no \"info\" element has it as its \"Source\"\n", name.c_str());
  return ks;
}

// A refusal of what a 3 x 3 matrix was read as says which reading was taken
// and why: the user may have meant the other one.
template <typename F>
void with_reading(SEXP m, RForm form, F&& body) {
  const std::string why = reading_of(m, form);
  try {
    body();
  } catch (const ZkError& e) {
    if (why.empty()) throw;
    std::string msg = e.what();
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    throw ZkError(msg + "; " + why + "\n");
  }
}

// The form the converters will read m in; a form that no converter reads,
// or a triplet table said to hold G itself, is refused as soon as the list
// is read, whether or not a model comes to use the structure.
RForm form_of(SEXP m, const std::string& name, int inverse) {
  const RForm form = matrix_form(m);
  if (form == RForm::none)
    zk_stop("Known structure %s is a data frame; give it as " ZK_READABLE_FORMS "\n", name.c_str());
  with_reading(m, form, [&] {
    if (form == RForm::triplet && inverse == 0)
      zk_stop("Known structure %s: a triplet table must hold the inverse (\"inverse\" 1), not the matrix itself\n",
              name.c_str());
  });
  return form;
}

// A negative diagonal element gives negative variances and meaningless
// criteria, in a variance matrix or its inverse. A zero one is refused in a
// G read as such ("inverse" 0), which is to be inverted: an effect of no
// variance has no inverse. In an inverse a zero diagonal element stands for
// an effect without prior information (checks fixed inside a relationship
// matrix), which the rank decision of C treats exactly, provided its row is
// zero too, as in every positive semi-definite matrix.
void require_diagonal(const Mtx<double>& m, const std::string& source, bool zero_refused) {
  auto bad = [&](int i, double v, bool row_zero) {
    if (v < 0)
      zk_stop("Known structure %s: diagonal element %d is %g; a variance matrix or its inverse has no negative "
              "diagonal\n",
              source.c_str(), i + 1, v);
    if (zero_refused)
      zk_stop("Known structure %s: diagonal element %d is 0; a variance matrix G (\"inverse\" 0) has a positive "
              "diagonal, or it cannot be inverted\n",
              source.c_str(), i + 1);
    if (!row_zero)
      zk_stop("Known structure %s: diagonal element %d is 0 and its row is not; a zero diagonal element of an "
              "inverse needs a zero row\n",
              source.c_str(), i + 1);
  };
  if (auto* d = dynamic_cast<const Dsym<double>*>(&m)) {
    for (int i = 0; i < d->nrow; i++) {
      const double v = d->packed[Dsym<double>::index(i, i)];
      if (v > 0) continue;
      bool row_zero = true;
      for (int j = 0; j < d->nrow && row_zero; j++) row_zero = d->packed[Dsym<double>::index(i, j)] == 0.0;
      bad(i, v, row_zero);
    }
  } else if (auto* s = dynamic_cast<const Ssym<double>*>(&m)) {
    std::vector<char> row_zero(static_cast<size_t>(s->nrow), 1);
    std::vector<double> diag(static_cast<size_t>(s->nrow), 0.0);
    for (int i = 0; i < s->nrow; i++)
      for (int k = s->rowptr[i]; k < s->rowptr[i + 1]; k++) {
        const int j = s->colind[k];
        if (j == i) {
          diag[i] = s->vals[k];
        } else if (s->vals[k] != 0.0) {
          row_zero[i] = 0;
          if (j >= 0 && j < s->nrow) row_zero[j] = 0;
        }
      }
    for (int i = 0; i < s->nrow; i++)
      if (!(diag[i] > 0)) bad(i, diag[i], row_zero[i]);
  }
}

// A triplet table must hold a G^-1: a vrk structure needs G, densely; any
// other keeps the sparse table as it is. A square or packed matrix is
// inverted when it is a G for vm or a G^-1 for vrk.
// The converters' messages (a malformed table, a matrix that is not
// symmetric or not positive definite) are prefixed with the structure's name.
std::unique_ptr<Mtx<double>> convert(SEXP m, const std::string& name, int tolvane, int inverse) {
  const int inv = tolvane == inverse ? 1 : 0;
  const std::string who = zk_format("Known structure %s: ", name.c_str());
  const RForm form = form_of(m, name, inverse);
  std::unique_ptr<Mtx<double>> out;
  with_reading(m, form, [&] {
    with_context(who, [&] {
      switch (form) {
        case RForm::triplet:
          out.reset(tolvane == 1 ? static_cast<Mtx<double>*>(tri2dense(m)) : tri2sparse<Ssym<double>>(m));
          break;
        case RForm::square:
          out.reset(dense2dense(m, 0));
          break;
        case RForm::packed:
          out.reset(vec2dense(m, 0));
          break;
        case RForm::none:
          break;
      }
    });
    // The diagonal is judged as given, before a G is inverted.
    const bool inverted = inv == 1 && form != RForm::triplet;
    require_diagonal(*out, name, inverted && inverse == 0);
    if (inverted) with_context(who, [&] { static_cast<Dsym<double>*>(out.get())->invert(); });
  });
  return out;
}

}  // namespace

template <typename T>
void Known<T>::forget_objects() {
  if (held_) R_ReleaseObject(held_);
  held_ = nullptr;
  for (const auto& o : objects_) structs.erase(o.first);
  objects_.clear();
}

template <typename T>
void Known<T>::clear() {
  forget_objects();
  for (auto& s : structs) delete s.second.mtx;
  structs.clear();
  sources.clear();
  labels_.clear();
}

template <typename T>
void Known<T>::init(SEXP x) {
  clear();
  if (x != R_NilValue && TYPEOF(x) != VECSXP) zk_stop("Known structures: not a list\n");
  // The matrices are read when models look them up, well after this frame:
  // the caller's protection of x may be long gone by then.
  if (x != R_NilValue) {
    r_guard([x]() -> SEXP {
      R_PreserveObject(x);
      return R_NilValue;
    });
    held_ = x;
  }
  SEXP obj = list_component(x, "obj");
  SEXP info = list_component(x, "info");
  const R_xlen_t n_obj = obj == R_NilValue ? 0 : Rf_xlength(obj);
  const R_xlen_t n_info = info == R_NilValue ? 0 : Rf_xlength(info);
  const std::vector<std::string> names = names_of(obj, "obj");
  const std::vector<std::string> labels = names_of(info, "info");
  if (n_info < n_obj)
    zk_stop("Known structures: \"info\" has %lld elements for the %lld of \"obj\"\n", static_cast<long long>(n_info),
            static_cast<long long>(n_obj));

  // Every label's source first: they say which element describes a structure.
  std::vector<std::string> srcs;
  for (R_xlen_t j = 0; j < n_info; j++) {
    SEXP e = VECTOR_ELT(info, j);
    if (TYPEOF(e) != VECSXP) zk_stop("Known structure %s: its \"info\" element is not a list\n", labels[j].c_str());
    srcs.push_back(text(e, labels[j], "Source", false));
  }

  // Two matrices under one name leave open which one the labels mean.
  std::set<std::string> seen;
  for (const std::string& name : names)
    if (!seen.insert(name).second) zk_stop("Known structures: two elements of \"obj\" are named %s\n", name.c_str());

  for (R_xlen_t i = 0; i < n_obj; i++) {
    known_struct<T> ks = description_of<T>(info, labels, srcs, names[i]);
    ks.source = names[i];
    SEXP m = VECTOR_ELT(obj, i);
    form_of(m, ks.source, ks.inverse);
    structs.emplace(ks.source, ks);
    objects_.emplace(ks.source, m);
  }
  for (R_xlen_t j = 0; j < n_info; j++) {
    sources[labels[j]] = srcs[static_cast<size_t>(j)];
    labels_.insert(labels[j]);
  }
}

// A label that "info" lacks has no source to name: the message says which
// label was looked for and which ones "info" has.
template <typename T>
known_struct<T>& Known<T>::find(const std::string& label) {
  const std::string src = sources[label];
  auto it = structs.find(src);
  if (it != structs.end()) return it->second;
  if (labels_.count(label)) zk_stop("Source %s not found in ainv_obj\n", src.c_str());
  const std::vector<std::string> labels(labels_.begin(), labels_.end());
  const size_t shown = 10;
  std::string have = labels.empty() ? "it has none" : "its names are ";
  for (size_t i = 0; i < labels.size() && i < shown; i++) have += (i ? ", " : "") + labels[i];
  if (labels.size() > shown) have += zk_format(" and %zu more", labels.size() - shown);
  zk_stop("Source %s not found in ainv_obj: \"info\" has no element named %s, the factor whose known structure is "
          "looked up; %s\n",
          src.c_str(), label.c_str(), have.c_str());
}

// Labels that share a structure share its one conversion. A conversion that
// fails stores nothing: the structure stays as it was read.
template <typename T>
void Known<T>::convert_once(known_struct<T>& ks) {
  if (ks.mtx) return;
  auto o = objects_.find(ks.source);
  if (o == objects_.end()) zk_stop("Source %s not found in ainv_obj\n", ks.source.c_str());
  std::unique_ptr<Mtx<T>> m = convert(o->second, ks.source, ks.tolvane, ks.inverse);
  ks.mtx = m.release();
  objects_.erase(o);
}

namespace {

// All but the tolvane, which stays the caller's.
template <typename T>
void hand_out(const known_struct<T>& ks, known_struct<T>& out) {
  out.mtx = ks.mtx;
  out.source = ks.source;
  out.singG = ks.singG;
  out.inverse = ks.inverse;
  out.logdet = ks.logdet;
  out.geneticGroups = ks.geneticGroups;
}

}  // namespace

template <typename T>
void Known<T>::getVmAttr(std::string label, known_struct<T>& out) {
  known_struct<T>& ks = find(label);
  convert_once(ks);
  hand_out(ks, out);
}

// The order as the conversion would give it, where the object's shape says
// it; an object whose shape does not is converted and refused by its
// converter, or compared when the model takes it over.
template <typename T>
void Known<T>::getVmAttr(std::string label, known_struct<T>& out, int order, const std::string& model) {
  known_struct<T>& ks = find(label);
  int64_t have = -1;
  if (ks.mtx) {
    have = ks.mtx->nrow;
  } else {
    auto o = objects_.find(ks.source);
    if (o != objects_.end()) have = shape_order(o->second, matrix_form(o->second));
  }
  if (have >= 0 && have != order)
    zk_stop("Known structure %s has order %d, the %s model has size %d\n", ks.source.c_str(), static_cast<int>(have),
            model.c_str(), order);
  // "tolvane" decides what the table keeps, G^-1 (0) or G (1); vm takes
  // what it is given for G^-1 and vrk for G, so the other reading would be
  // used as the wrong matrix without a word.
  if (model == "vm" && ks.tolvane != 0)
    zk_stop("Known structure %s is read with \"tolvane\" %d, which keeps G: a vm model takes G^-1 (\"tolvane\" 0); "
            "give \"tolvane\" 0, or use vrk\n",
            ks.source.c_str(), ks.tolvane);
  if (model == "vrk" && ks.tolvane != 1)
    zk_stop("Known structure %s is read with \"tolvane\" %d, which keeps G^-1: a vrk model takes G (\"tolvane\" 1); "
            "give \"tolvane\" 1, or use vm\n",
            ks.source.c_str(), ks.tolvane);
  convert_once(ks);
  hand_out(ks, out);
}

template class Known<double>;
