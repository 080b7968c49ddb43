// Known inverse structures: matrices the user supplies for a random factor
// (a G over its levels, or G^-1), read from R once per call into one table
// that lives for the life of the process.
//
// Ownership: the table owns every matrix it stores and never releases one; a
// structure name keeps the first matrix stored under it, so models made in
// any call may borrow it. Each label (a factor name) names the structure it
// uses; the latest call that names a label decides its structure.
#ifndef ZK_KNOWN_H
#define ZK_KNOWN_H

#include "mtx.h"

#include <Rinternals.h>

#include <array>
#include <map>
#include <string>

// One known inverse structure. A value type: copies share the matrix, which
// stays the table's.
template <typename T>
struct known_struct {
  Mtx<T>* mtx = nullptr;            // Dsym or Ssym; owned by the table
  std::string source;               // name of the "obj" element
  std::string singG;                // text on the singularity of G; printed only
  int tolvane = 0;                  // 1: the structure is for a vrk model
  int inverse = 0;                  // 1: the supplied matrix is an inverse
  double logdet = 0.0;              // printed only
  std::array<int, 2> geneticGroups{};  // printed only
};

template <typename T>
class Known {
public:
  std::map<std::string, known_struct<T>> structs;  // by source name
  std::map<std::string, std::string> sources;      // label -> source name

  // Reads the R list of "obj" (named matrices) and the parallel "info"
  // (their descriptions, named by label). Matrices stored before a failure
  // stay in the table.
  void init(SEXP x);
  // Copies the structure of label into out, all but its tolvane; an unknown
  // label is entered with an empty source.
  void getVmAttr(std::string label, known_struct<T>& out);
};

extern Known<double> fixed_struct;

#endif
