/*
 * Prints a triplet design matrix and joins two of them side by side, B's columns shifted past this
 * matrix's ncol. cbind2 merges the two entry lists by row, so when both lists run in ascending row
 * order the result does too.
 */
#include "cooll.h"

#include <cstdint>

template <typename T>
void Cooll<T>::print(std::string fmt) {
  zk_printf("Cooll class design matrix %d x %d\n", this->nrow, this->ncol);
  for (const TRIPLET& e : entries) {
    zk_printf(fmt.c_str(), e.row, e.col, e.val);
    zk_printf("\n");
  }
}

template <typename T>
Cooll<T> Cooll<T>::cbind2(Cooll<T>& B) {
  Cooll<T> out;
  out.nrow = this->nrow;
  // The column sum is formed in 64 bits and passed through checked_int, so two wide designs cannot
  // wrap int.
  out.ncol = checked_int(static_cast<int64_t>(this->ncol) + B.ncol, "cbind2");
  const int shift = this->ncol;
  out.entries.reserve(entries.size() + B.entries.size());
  auto shifted = [shift](TRIPLET e) {
    e.col += shift;
    return e;
  };
  auto a = entries.cbegin();
  auto b = B.entries.cbegin();
  const auto a_end = entries.cend();
  const auto b_end = B.entries.cend();
  while (a != a_end && b != b_end) {
    if (a->row < b->row) {
      out.entries.push_back(*a++);
    } else if (b->row < a->row) {
      out.entries.push_back(shifted(*b++));
    } else {
      // For a row both hold, this matrix's entries come first, then B's shifted ones; with ncol 3,
      // B's column 1 becomes 4.
      const int r = a->row;
      while (a != a_end && a->row == r) out.entries.push_back(*a++);
      while (b != b_end && b->row == r) out.entries.push_back(shifted(*b++));
    }
  }
  for (; a != a_end; ++a) out.entries.push_back(*a);
  for (; b != b_end; ++b) out.entries.push_back(shifted(*b));
  return out;
}

template class Cooll<double>;
