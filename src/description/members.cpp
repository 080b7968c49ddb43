#include "members.h"

#include "console.h"
#include "helpers.h"
#include "kronecker.h"
#include "registrar.h"
#include "variance_range.h"
#include "zkerror.h"

#include <cstdint>
#include <set>

// ---- Term ----

Term::~Term() {
  for (Factor* f : factors) delete f;
}

void Term::add_term(const std::vector<Factor*>& fs, const std::string& label, int seq) {
  name = label;
  order = static_cast<int>(fs.size()) - 1;
  factors.insert(factors.end(), fs.begin(), fs.end());
  int n = 1;
  for (const Factor* f : fs)
    if (f->constructor != "at") n = checked_int(static_cast<int64_t>(n) * f->levels_in_factor, label.c_str());
  size = n;
  seq_no = seq;
}

void Term::print() const {
  zk_printf("    Term name: %s\n", name.c_str());
  zk_printf("    Term has %d factors\n", static_cast<int>(factors.size()));
  zk_printf("    Order: %d\n", order);
  zk_printf("    Size: %d\n", size);
  zk_printf("    Sequence No: %d\n", seq_no);
  for (const Factor* f : factors) f->print();
}

// ---- Struc_grp ----

Struc_grp::~Struc_grp() {
  for (Term* t : terms) delete t;
  delete outer_vm;
  for (VMtx<double>* m : vms) delete m;
}

// A new model of info's keyword with info's size and parameters; an unknown
// keyword ends the call.
VMtx<double>* Struc_grp::ready_model(const STR_INFO& info) {
  return VREG.create(info.model, info.size, info.param, info.param_type);
}

namespace {
// Keywords whose matrix comes from a known structure or a user's R function:
// only a component of a random term is given one.
bool needs_source(const std::string& kw) { return kw == "vm" || kw == "vrk" || kw == "tvrk" || kw == "own"; }
}  // namespace

// Each model is put in its member before it is made ready, so that one whose
// making fails is released with the group.
Struc_grp* Struc_grp::fresh(const std::vector<Term*>& ts, std::vector<STR_INFO>& infos,
                            known_struct<double>& known, STR_INFO& outer) {
  terms.insert(terms.end(), ts.begin(), ts.end());
  std::vector<std::string> labels;
  for (const Term* t : ts) labels.push_back(t->name);
  name = implode(labels, "+");

  const std::string where = zk_format("Structure %s: ", name.c_str());
  if (!outer.model.empty()) {
    if (needs_source(outer.model))
      zk_stop("Structure %s: variance model %s needs a known structure or an R function, which an outer model "
              "cannot have\n",
              name.c_str(), outer.model.c_str());
    // It describes the group as a whole: an order beyond the group's design
    // columns describes nothing, and its matrix would be made at that order.
    const int columns = neq();
    if (outer.size > columns)
      zk_stop("Structure %s: outer variance model %s has order %d, more than the structure's %d design columns\n",
              name.c_str(), outer.model.c_str(), outer.size, columns);
    // Its first value scales the group's rows.
    if (!outer.param.empty() && outer.param[0] < 0)
      zk_stop("Structure %s: outer scale %g is negative; variances must be positive\n", name.c_str(),
              outer.param[0]);
    if (!outer.param.empty() && !variance_in_range(outer.param[0]))
      zk_stop("Structure %s: outer scale %s lies outside the range " ZK_VARIANCE_RANGE " of variances\n",
              name.c_str(), variance_text(outer.param[0]).c_str());
    with_context(where, [&] {
      outer_vm = ready_model(outer);
      outer_vm->store();
    });
  }

  vms.assign(infos.size(), nullptr);
  for (size_t k = 0; k < infos.size(); k++) {
    const STR_INFO& info = infos[k];
    with_context(where, [&] { vms[k] = ready_model(info); });
    if (info.model == "vm" || info.model == "vrk" || info.model == "tvrk") {
      with_context(where, [&] { vms[k]->ainv(known); });
    } else if (info.model == "own") {
      if (info.args.empty()) zk_stop("own structure in %s has no R function name\n", name.c_str());
      std::string fname = info.args[0];
      // What the user's function returned is refused naming the function.
      with_context(where + "own(" + fname + "): ", [&] { vms[k]->own_inv(fname); });
    } else {
      with_context(where, [&] { vms[k]->store(); });
    }
  }
  return this;
}

int Struc_grp::neq() const {
  int64_t n = 0;
  for (const Term* t : terms) n += t->size;
  return checked_int(n, name.c_str());
}

// The rows asked for follow the group's design columns, whose count need not
// match the orders the user gave the models; a row beyond them would be read
// past the model's storage.
void Struc_grp::check_row(int i) const {
  if (vms.empty()) zk_stop("Structure group %s has no variance model\n", name.c_str());
  if (vms.size() == 1 && (i < 0 || i >= vms[0]->size))
    zk_stop("Structure group %s: row %d outside the %d rows of its variance matrix\n", name.c_str(), i,
            vms[0]->size);
}

// A group without an outer model, or whose outer model has no parameter, is
// not scaled.
void Struc_grp::scale_row(Vsp<double>& row) const {
  if (!outer_vm || outer_vm->param.empty()) return;
  const double x = 1.0 / outer_vm->param[0];
  for (double& v : row.val) v *= x;
}

Vsp<double> Struc_grp::getSparseInvRow(int i) {
  check_row(i);
  Vsp<double> row = vms.size() > 1 ? Kronecker<double>().k_sparse_inv_row(vms, i) : vms[0]->get_s_inv_row(i);
  scale_row(row);
  return row;
}

// The by-value row, also for several components: the in-place rows of a
// sparse known or own matrix leave the caller's vector empty, so a product
// built from them would lose those entries.
void Struc_grp::getSparseInvRow(int i, Vsp<double>& out) {
  out = getSparseInvRow(i);
}

void Struc_grp::print(std::string fmt) const {
  zk_printf("  Structure name: %s\n", name.c_str());
  zk_printf("  Number of terms is %d\n", static_cast<int>(terms.size()));
  for (const Term* t : terms) t->print();
  if (outer_vm) {
    zk_printf("## Outer structure group variance model ##\n");
    outer_vm->print(fmt);
  }
  zk_printf("Structure has %d component variance matrices\n", static_cast<int>(vms.size()));
  for (VMtx<double>* m : vms) m->print(fmt);
}

int Struc_grp::svm_sz() const {
  int n = 1;
  for (const VMtx<double>* m : vms) n = checked_int(static_cast<int64_t>(n) * m->size, name.c_str());
  return n;
}

VMtx<double>* Struc_grp::get_vm(int k) const {
  const int n = static_cast<int>(vms.size());
  if (k < 0 || k + 1 > n) zk_stop("svm index out of bounds %d %d\n", k + 1, n);
  return vms[k];
}

// ---- Formula ----

// A group appended twice is still deleted once.
Formula::~Formula() {
  std::set<Struc_grp*> done;
  for (Struc_grp* g : struc_grps)
    if (done.insert(g).second) delete g;
}

Struc_grp* Formula::group(int g) const {
  const int n = static_cast<int>(struc_grps.size());
  if (g < 0 || g >= n) zk_stop("Structure group %d not in the formula's %d groups\n", g, n);
  return struc_grps[g];
}

Term* Formula::term(int g, int t) const {
  const Struc_grp* s = group(g);
  const int n = static_cast<int>(s->terms.size());
  if (t < 0 || t >= n) zk_stop("Term %d not in the %d terms of structure group %s\n", t, n, s->name.c_str());
  return s->terms[t];
}

std::string Formula::this_struc(int g) const { return group(g)->name; }

int Formula::t_tlev(int g, int t) const { return term(g, t)->size; }

void Formula::set_colW(int g, int col) { group(g)->colW = col; }

int Formula::colWs(int g) const { return group(g)->colW; }

std::vector<int> Formula::nterms() const {
  std::vector<int> out;
  for (const Struc_grp* s : struc_grps) out.push_back(static_cast<int>(s->terms.size()));
  return out;
}

int Formula::neqs(int g) const { return group(g)->neq(); }

int Formula::neq() const {
  int64_t n = 0;
  for (const Struc_grp* s : struc_grps) n += s->neq();
  return checked_int(n, "formula");
}

std::vector<std::string> Formula::struc_names() const {
  std::vector<std::string> out;
  for (const Struc_grp* s : struc_grps) out.push_back(s->name);
  return out;
}

std::vector<std::string> Formula::factor_names() const {
  std::vector<std::string> out;
  for (const Struc_grp* s : struc_grps)
    for (const Term* t : s->terms)
      for (const Factor* f : t->factors) out.push_back(f->name);
  return out;
}

void Formula::find_term(const std::string& label, int& g, int& t) const {
  for (size_t i = 0; i < struc_grps.size(); i++) {
    const std::vector<Term*>& ts = struc_grps[i]->terms;
    for (size_t j = 0; j < ts.size(); j++)
      if (ts[j]->name == label) {
        g = static_cast<int>(i);
        t = static_cast<int>(j);
        return;
      }
  }
  zk_stop("%s not found in terms.\n", label.c_str());
}

void Formula::t_inter(std::vector<FAC_INFO>& out, int g, int t) const {
  const Term* tm = term(g, t);
  out.clear();
  for (const Factor* f : tm->factors) {
    FAC_INFO info;
    info.base_name = f->base_name;
    info.constructor = f->constructor;
    info.argv = f->argv;
    info.inAval = f->inAval;
    info.levels_in_factor = f->levels_in_factor;
    info.levels_in_data = f->levels_in_data;
    info.col_in_data = f->col_in_data;
    out.push_back(info);
  }
}

int Formula::is_vm() const {
  if (struc_grps.empty() || struc_grps[0]->terms.empty() || struc_grps[0]->terms[0]->factors.empty()) return 0;
  const std::string& c = struc_grps[0]->terms[0]->factors[0]->constructor;
  return c == "vm" || c == "vrk" ? 1 : 0;
}

Vsp<double> Formula::getSparseInvRow(int g, int i) { return group(g)->getSparseInvRow(i); }

void Formula::getSparseInvRow(int g, int i, Vsp<double>& out) { group(g)->getSparseInvRow(i, out); }

void Formula::print(const std::string& label, std::string fmt) const {
  zk_printf("%s Formula: number of structures is %d\n", label.c_str(), static_cast<int>(struc_grps.size()));
  for (size_t g = 0; g < struc_grps.size(); g++) {
    zk_printf("Struc group %d:\n", static_cast<int>(g));
    struc_grps[g]->print(fmt);
  }
}
