/*
 * Fills the keyword-to-class table and makes variance models from it. Each VmClassEntry static
 * calls vm_set_factory to put its factory in one row; init() copies the filled rows into the
 * registry map; reg() looks a keyword up there and calls its factory; create() adds the
 * unknown-keyword stop and sets name, size and parameters on the new model.
 */
#include "registrar.h"

#include "zkerror.h"

#include <cstring>
#include <memory>

VmKeyword vm_keyword_table[VM_KEYWORDS] = {
    {"id", nullptr},   {"idv", nullptr},   {"idh", nullptr},  {"ide", nullptr},
    {"cor", nullptr},  {"corv", nullptr},  {"corh", nullptr}, {"corgh", nullptr},
    {"ar1", nullptr},  {"ar1v", nullptr},  {"ar1h", nullptr}, {"us", nullptr},
    {"vm", nullptr},   {"vrk", nullptr},   {"tvrk", nullptr}, {"own", nullptr},
};

Registrar<double> VREG;

bool vm_set_factory(const char* keyword, VmFactory f) {
  for (VmKeyword& row : vm_keyword_table)
    if (std::strcmp(row.keyword, keyword) == 0) {
      row.factory = f;
      return true;
    }
  // VmClassEntry ignores this result, so a keyword missing from the table registers no class and
  // no message is given.
  return false;
}

template <typename T>
void Registrar<T>::init() {
  for (const VmKeyword& row : vm_keyword_table)
    if (row.factory) registry[row.keyword] = row.factory;
}

template <typename T>
VMtx<T>* Registrar<T>::reg(std::string keyword) {
  auto it = registry.find(keyword);
  if (it == registry.end()) return nullptr;
  return it->second();
}

template <typename T>
VMtx<T>* Registrar<T>::create(const std::string& keyword, int size, const std::vector<T>& param,
                              const std::vector<std::string>& param_type) {
  // Held in a unique_ptr so that the model is freed if an assignment below throws before ownership
  // passes to the caller.
  std::unique_ptr<VMtx<T>> vm(reg(keyword));
  if (!vm) {
    // The keywords in the table's order, so that a misspelt one is seen
    // beside the one meant.
    std::string known;
    for (const VmKeyword& row : vm_keyword_table)
      if (registry.count(row.keyword)) known += (known.empty() ? "" : ", ") + std::string(row.keyword);
    zk_stop("Variance model %s is not known; the known models are %s\n", keyword.c_str(), known.c_str());
  }
  vm->param = param;
  vm->param_type = param_type;
  vm->size = size;
  vm->name = keyword;
  return vm.release();
}

template class Registrar<double>;
