#include "vmtx.h"

#include "console.h"

#include <algorithm>

template <typename T>
void VMtx<T>::own_inv(std::string&) {
  zk_printf("Dummy base own_inv function\n");
}

template <typename T>
void VMtx<T>::permutation(std::vector<int>&) {
  zk_printf("VMtx permutation\n");
}

template <typename T>
void VMtx<T>::print(std::string) {
  zk_printf("Variance matrix: %s\n", name.c_str());
  zk_printf("Size %d with %d parameters\n", size, static_cast<int>(param.size()));
  const std::vector<T> r = phi();
  zk_printf("Matrix has %d correlation parameters:\n", static_cast<int>(r.size()));
  for (T x : r) zk_printf("%5.1f\n", static_cast<double>(x));
  const std::vector<T> v = sigma();
  zk_printf("Matrix has %d variance parameters:\n", static_cast<int>(v.size()));
  for (T x : v) zk_printf("%5.1f\n", static_cast<double>(x));
}

// A value without a code (the R attribute was shorter than the values)
// belongs to neither selection rather than being read past the codes.
template <typename T>
std::vector<T> VMtx<T>::select(const char* code) const {
  std::vector<T> out;
  const size_t n = std::min(param.size(), param_type.size());
  for (size_t k = 0; k < n; k++)
    if (param_type[k] == code) out.push_back(param[k]);
  return out;
}

template class VMtx<double>;
