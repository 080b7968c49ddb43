// A sparse matrix as a list of triplets: the form in which a design matrix is
// assembled record by record and in which two designs are put side by side.
#ifndef ZK_COOLL_H
#define ZK_COOLL_H

#include "dsym.h"
#include "mtx.h"

#include <vector>
#include <string>

template <typename T>
class Cooll : public Mtx<T> {
public:
  std::vector<TRIPLET> entries;  // 0-based, in the order appended

  void print(std::string fmt) override;
  // This matrix and B side by side, merged by row; neither operand changes.
  Cooll<T> cbind2(Cooll<T>& B);
};

#endif
