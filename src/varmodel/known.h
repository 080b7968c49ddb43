// Known inverse structures: matrices the user supplies for a random factor
// (a G over its levels, or G^-1), read from R at the start of every call into
// one process-wide table.
//
// A call uses exactly the structures it supplies: reading a call's list first
// empties the table, so a corrected matrix sent again under the same name is
// the one used, and a label or structure the call does not send is not found.
//
// Reading the list checks its names, descriptions and the form of each
// matrix, but converts none: a structure is converted when a model first
// looks it up, after its order has been compared with the model's size from
// the R object's shape alone. A structure of the wrong order is refused
// before its conversion takes memory and time of that order, and one that no
// model uses is never converted.
//
// Ownership: the table owns every matrix it converted and releases it when it
// is emptied; the models of a call borrow the matrices for that call only.
// The call's R list is kept from the garbage collector while the table holds
// it, from reading it until forget_objects() or the next emptying.
#ifndef ZK_KNOWN_H
#define ZK_KNOWN_H

#include "mtx.h"

#include <Rinternals.h>

#include <array>
#include <map>
#include <set>
#include <string>

// One known inverse structure. A value type: copies share the matrix, which
// stays the table's.
template <typename T>
struct known_struct {
  Mtx<T>* mtx = nullptr;            // Dsym or Ssym, owned by the table; none until converted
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
  // element describes it). Structures described before a failure stay until
  // the next call empties the table.
  void init(SEXP x);
  // Releases every matrix and the R list, and forgets every structure and
  // label. Calls into R only when it holds a list.
  void clear();
  // Lets the R list go: structures not yet converted are forgotten, the
  // converted ones stay until the table is emptied.
  void forget_objects();
  // Copies the structure of label into out, all but its tolvane, converting
  // it on its first use; an unknown label is entered with an empty source.
  void getVmAttr(std::string label, known_struct<T>& out);
  // The same for a model of keyword model and size order: a structure of
  // another order is refused before it is converted.
  void getVmAttr(std::string label, known_struct<T>& out, int order, const std::string& model);

private:
  SEXP held_ = nullptr;                 // the call's list, preserved; none without one
  std::map<std::string, SEXP> objects_;  // unconverted structures: their "obj" element, in held_
  std::set<std::string> labels_;         // the labels "info" names
  known_struct<T>& find(const std::string& label);
  void convert_once(known_struct<T>& ks);
};

extern Known<double> fixed_struct;

#endif
