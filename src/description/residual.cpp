#include "residual.h"

#include "console.h"
#include "kronecker.h"
#include "registrar.h"
#include "variance_range.h"
#include "zkerror.h"

#include <cmath>
#include <cstdint>
#include <set>

// ---- Dimension ----

namespace {
// Keywords whose matrix comes from a known structure or a user's R function,
// which the residual cannot be given.
// part is "dimension" or "section".
void refuse_sourced(const char* part, const std::string& who, const std::string& kw) {
  if (kw == "vm" || kw == "vrk" || kw == "tvrk" || kw == "own")
    zk_stop("Residual %s %s: variance model %s needs a known structure or an R function, which a residual %s "
            "cannot have\n",
            part, who.c_str(), kw.c_str(), part);
}
}  // namespace

Dimension::~Dimension() { delete vm; }

// The model is put in its member before it is stored, so that one whose
// store fails is released with the dimension.
Dimension* Dimension::fresh(const FAC_INFO& info, const STR_INFO& str) {
  name = info.name;
  base_name = info.base_name;
  model = info.constructor;
  levels_in_data = info.levels_in_data;
  levels_in_factor = info.levels_in_factor;
  col_in_data = info.col_in_data;
  refuse_sourced("dimension", name, str.model);
  with_context(zk_format("Residual dimension %s: ", name.c_str()), [&] {
    vm = VREG.create(str.model, str.size, str.param, str.param_type);
    vm->store();
  });
  return this;
}

void Dimension::print(std::string fmt) const {
  zk_printf("    Factor name: %s\n", name.c_str());
  zk_printf("    Base name: %s\n", base_name.c_str());
  zk_printf("    Levels in factor %d\n", levels_in_factor);
  zk_printf("    Levels in data: %d\n", levels_in_data);
  zk_printf("    Col in data: %d\n", col_in_data);
  zk_printf("    Variance model %s:\n", model.c_str());
  vm->print(fmt);
}

// ---- Section ----

// A dimension handed over twice is still deleted once.
Section::~Section() {
  std::set<Dimension*> done;
  for (Dimension* d : dims)
    if (done.insert(d).second) delete d;
  delete section_vm;
}

// The dimensions are taken over first, so that they are released with the
// section also when making its own model fails.
Section* Section::fresh(const STR_INFO& info, const std::vector<Dimension*>& ds, const std::string& section_name) {
  dims.insert(dims.end(), ds.begin(), ds.end());
  name = section_name;
  size = info.size;
  scale = info.scale;
  model = info.model;
  refuse_sourced("section", name, info.model);
  if (scale < 0)
    zk_stop("Residual section %s: scale %g is negative; variances must be positive\n", name.c_str(), scale);
  with_context(zk_format("Residual section %s: ", name.c_str()), [&] {
    section_vm = VREG.create(info.model, info.size, info.param, info.param_type);
    section_vm->store();
  });
  return this;
}

std::vector<VMtx<double>*> Section::get_sectionR() const {
  std::vector<VMtx<double>*> out;
  out.reserve(dims.size());
  for (const Dimension* d : dims) out.push_back(d->vm);
  return out;
}

void Section::print(std::string fmt) const {
  zk_printf("  Section name: %s\n", name.c_str());
  zk_printf("  Section has %d dimensions\n", static_cast<int>(dims.size()));
  zk_printf("  Size: %d\n", size);
  zk_printf("  Scale factor %f\n", scale);
  zk_printf("  Section model: %s\n", model.c_str());
  section_vm->print(fmt);
  for (size_t k = 0; k < dims.size(); k++) {
    zk_printf("  Dimension %d:\n", static_cast<int>(k));
    dims[k]->print(fmt);
  }
}

// ---- Residual ----

// A section appended twice is still deleted once.
Residual::~Residual() {
  std::set<Section*> done;
  for (Section* s : sections)
    if (done.insert(s).second) delete s;
}

Section* Residual::section(int s) const {
  const int n = static_cast<int>(sections.size());
  if (s < 0 || s >= n) zk_stop("Residual section %d not in the residual's %d sections\n", s, n);
  return sections[s];
}

int Residual::get_s_size(int s) const { return section(s)->size; }

int Residual::get_s_dim(int s) const { return static_cast<int>(section(s)->dims.size()); }

// A section's block has its size as order, so its rows must span exactly that
// many columns: longer rows would reach into the next section's block, or past
// the last one. A zero or non-finite scale leaves the block without an inverse.
void Residual::check_rows(const Section& sec, int i) const {
  if (sec.dims.empty()) zk_stop("Residual section %s has no dimensions\n", sec.name.c_str());
  int64_t order = 1;
  for (const Dimension* d : sec.dims) {
    order *= d->vm->size;
    if (order > sec.size || d->vm->size <= 0) break;
  }
  if (order != sec.size)
    zk_stop("Residual section %s: its dimensions give %lld rows, its size is %d\n", sec.name.c_str(),
            static_cast<long long>(order), sec.size);
  if (i < 0 || i >= sec.size) zk_stop("Residual section %s: row %d outside its %d rows\n", sec.name.c_str(), i, sec.size);
  if (sec.scale == 0.0 || !std::isfinite(sec.scale))
    zk_stop("Residual section %s: scale factor %g has no inverse\n", sec.name.c_str(), sec.scale);
  if (!variance_in_range(std::fabs(sec.scale)))
    zk_stop("Residual section %s: scale %s lies outside the range " ZK_VARIANCE_RANGE " of variances\n",
            sec.name.c_str(), variance_text(sec.scale).c_str());
}

void Residual::getSparseInvRow(int s, int i, Vsp<double>& out) {
  Section* sec = section(s);
  check_rows(*sec, i);
  std::vector<VMtx<double>*> models = sec->get_sectionR();
  Kronecker<double>().k_sparse_inv_row(models, i, out);
  const double x = 1.0 / sec->scale;
  for (double& v : out.val) v *= x;
  if (s > 0) {
    int64_t offset = 0;
    for (int k = 0; k < s; k++) offset += sections[k]->size;
    out.origin(checked_int(offset, "residual"));
  }
}

void Residual::print(std::string fmt) {
  zk_printf("RESIDUAL STRUCTURE\n");
  zk_printf("Conditioning factor: %s\n", cond_factor.c_str());
  zk_printf("Residual has %d sections\n", static_cast<int>(sections.size()));
  for (const Section* sec : sections) sec->print(fmt);
  Vsp<double> row;
  for (size_t s = 0; s < sections.size(); s++)
    for (int i = 0; i < sections[s]->size; i++) {
      getSparseInvRow(static_cast<int>(s), i, row);
      zk_printf("Sparse vector with %d elements\n", static_cast<int>(row.idx.size()));
      for (size_t k = 0; k < row.idx.size(); k++) zk_printf("%5d %6.3f\n", row.idx[k], row.val[k]);
    }
}
