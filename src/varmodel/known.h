// Known inverse structures: matrices the user supplies for a random factor
// (a G over its levels, or G^-1), read from R at the start of every call into
// one process-wide table.
//
// A call uses exactly the structures it supplies: reading a call's list first
// empties the table, so a corrected matrix sent again under the same name is
// the one used, and a label or structure the call does not send is not found.
// Ownership: the table owns every matrix it stores and releases it when it is
// emptied; the models of a call borrow the matrices for that call only.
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

  Known() = default;
  Known(const Known&) = delete;
  Known& operator=(const Known&) = delete;
  ~Known() { clear(); }

  // Replaces the table by the R list of "obj" (named matrices) and "info"
  // (descriptions named by label; the one whose "Source" names an "obj"
  // element describes it). Matrices stored before a failure stay until the
  // next call empties the table.
  void init(SEXP x);
  // Releases every matrix and forgets every structure and label.
  void clear();
  // Copies the structure of label into out, all but its tolvane; an unknown
  // label is entered with an empty source.
  void getVmAttr(std::string label, known_struct<T>& out);
};

extern Known<double> fixed_struct;

#endif
