// The variance-model interface. A variance model knows its keyword, the order
// of its variance matrix V and its parameter values, each with a type code
// ("R" correlation, "V" variance); once made ready it answers rows of V^-1.
//
// Every keyword class derives from VMtx<double> and is created through the
// registry (registrar.h). Models are held by raw pointers: whoever creates one
// owns it and deletes it through the virtual destructor.
#ifndef ZK_VMTX_H
#define ZK_VMTX_H

#include "mtx.h"

#include <string>
#include <vector>

// A known inverse structure, taken over by the models that use one.
template <typename T>
struct known_struct;

template <typename T>
class VMtx {
public:
  std::string name;                     // keyword; assigned by the creator
  int size = 0;                         // order of V; assigned by the creator
  std::vector<T> param;                 // parameter values, in the reader's order
  std::vector<std::string> param_type;  // type code of the value at the same position

  virtual ~VMtx() = default;
  // Builds the model's matrix from size, param and param_type.
  virtual void store() {}
  // Takes over a known inverse structure.
  virtual void ainv(known_struct<T>&) {}
  // Obtains the matrix from the user's R function of that name.
  virtual void own_inv(std::string&);
  // Row i of V^-1; the base has none.
  virtual Vsp<T> get_s_inv_row(int) { return Vsp<T>(0); }
  // The same row into out; the base only empties its entries.
  virtual void get_s_inv_row(int, Vsp<T>& out) {
    out.idx.clear();
    out.val.clear();
  }
  virtual void permutation(std::vector<int>&);
  virtual void summary() {}
  // fmt is the format of one matrix element; the base lines do not use it.
  virtual void print(std::string fmt);

  // The correlation ("R") and variance ("V") values, in their order in param.
  std::vector<T> phi() const { return select("R"); }
  std::vector<T> sigma() const { return select("V"); }

private:
  std::vector<T> select(const char* code) const;
};

#endif
