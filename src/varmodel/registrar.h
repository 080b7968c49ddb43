// Variance models are created by keyword through a table of factories, the
// registry. Its one instance, VREG, lives for the life of the process and is
// refilled at the start of every call from the keyword-to-class table.
//
// Creation protocol: create() (or reg() and the assignments by hand) gives a
// new model with name, size, param and param_type set; the caller then makes
// it ready with exactly one of store(), ainv() or own_inv(), owns it, and
// deletes it through the virtual destructor.
//
// How a keyword class joins the table: its source file (the one holding the
// class's out-of-line members, so every program using the class links it)
// declares
//     static const VmClassEntry<ar1v<double>> ar1v_entry("ar1v");
// which fills that keyword's row when the library is loaded. init() copies
// every filled row into the registry.
#ifndef ZK_REGISTRAR_H
#define ZK_REGISTRAR_H

#include "vmtx.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

// A factory allocates a new, empty model of its keyword's class.
using VmFactory = VMtx<double>* (*)();

// One row of the keyword-to-class table.
struct VmKeyword {
  const char* keyword;
  VmFactory factory;  // null until the keyword's class is linked in
};

constexpr int VM_KEYWORDS = 16;

// The keyword-to-class table in registration order. Plain constant data, so
// it is ready before any VmClassEntry runs.
extern VmKeyword vm_keyword_table[VM_KEYWORDS];

// Puts f in the row of keyword; false when the keyword is not in the table.
bool vm_set_factory(const char* keyword, VmFactory f);

template <class M>
VMtx<double>* vm_make() {
  return new M();
}

// A class's entry in the keyword-to-class table.
template <class M>
struct VmClassEntry {
  explicit VmClassEntry(const char* keyword) { vm_set_factory(keyword, vm_make<M>); }
};

template <typename T>
class Registrar {
public:
  std::map<std::string, std::function<VMtx<T>*()>> registry;  // keyword -> factory

  // Registers the factories of the keyword table, replacing those of an
  // earlier call; rows without a factory are left out.
  void init();
  // A new model of the keyword's class, owned by the caller; null when the
  // keyword is not registered (exact, case-sensitive match).
  VMtx<T>* reg(std::string keyword);
  // reg() with name, size, param and param_type assigned; an unregistered
  // keyword ends the call.
  VMtx<T>* create(const std::string& keyword, int size, const std::vector<T>& param,
                  const std::vector<std::string>& param_type);
};

extern Registrar<double> VREG;

#endif
