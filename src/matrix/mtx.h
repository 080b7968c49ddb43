// The common interface of every matrix, the sparse vector in which rows travel,
// and the triplet record of a matrix under assembly.
#ifndef ZK_MTX_H
#define ZK_MTX_H

#include "console.h"
#include "helpers.h"
#include "zkerror.h"

#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

template <typename T>
class Dsym;

// One entry of a matrix under assembly, 0-based.
struct TRIPLET {
  int row;
  int col;
  double val;
};

// Column-major order: by column, then by row.
inline bool triplet_compare(const TRIPLET& a, const TRIPLET& b) {
  return a.col < b.col || (a.col == b.col && a.row < b.row);
}

// A count that must fit an int (a length or an index range); raises otherwise.
inline int checked_int(int64_t n, const char* what) {
  if (n < 0 || n > INT_MAX) zk_stop("%s: size %lld does not fit a 32-bit index\n", what, (long long)n);
  return static_cast<int>(n);
}

template <typename T>
class Vsp {
public:
  int len = 0;               // number of positions, not of stored entries
  std::vector<int> idx;      // indices of the stored entries, 0-based
  std::vector<T> val;        // their values
  std::map<int, int> pos;    // index -> position; filled by no operation

  Vsp() = default;
  explicit Vsp(int n) : len(n) {
    idx.reserve(static_cast<size_t>(n));
    val.reserve(static_cast<size_t>(n));
  }

  // This (empty) vector becomes vs[0] (x) vs[1] (x) ..., the last factor fastest.
  void kprod(std::vector<Vsp<double>>& vs);

  void origin(int offset) {
    for (auto& i : idx) i += offset;
  }
};

template <typename T>
void Vsp<T>::kprod(std::vector<Vsp<double>>& vs) {
  const size_t m = vs.size();
  int64_t length = 1;
  for (const auto& v : vs) length *= v.len;
  len = checked_int(length, "kprod");
  if (m == 2) {
    const size_t stored = vs[0].idx.size() * vs[1].idx.size();
    idx.reserve(idx.size() + stored);
    val.reserve(val.size() + stored);
    const Vsp<double>& a = vs[0];
    const Vsp<double>& b = vs[1];
    for (size_t i = 0; i < a.idx.size(); i++)
      for (size_t j = 0; j < b.idx.size(); j++) {
        idx.push_back(a.idx[i] * b.len + b.idx[j]);
        val.push_back(static_cast<T>(a.val[i] * b.val[j]));
      }
    return;
  }
  int64_t entries = 1;
  for (const auto& v : vs) entries *= static_cast<int64_t>(v.idx.size());
  const int E = checked_int(entries, "kprod");
  std::vector<int64_t> stride(m, 1);
  for (size_t k = m; k-- > 1;) stride[k - 1] = stride[k] * vs[k].len;
  std::vector<int> place(m > 0 ? m : 1, 1);
  for (size_t j = 1; j < m; j++) place[j] = place[j - 1] * static_cast<int>(vs[m - j].idx.size());
  idx.assign(static_cast<size_t>(E), 0);
  val.assign(static_cast<size_t>(E), static_cast<T>(1.0));
  if (m == 0) return;  // a single entry 1.0 at index 0
  for (int j = 0; j < E; j++) {
    std::vector<int> d = radix(place, j);
    double v = 1.0;
    int64_t index = 0;
    for (size_t k = 0; k < m; k++) {
      v *= vs[k].val[d[k]];
      index += vs[k].idx[d[k]] * stride[k];
    }
    idx[j] = static_cast<int>(index);
    val[j] = static_cast<T>(v);
  }
}

template <typename T>
class Mtx {
public:
  int nrow = 0;  // rows; the order of a square matrix
  int rank = 0;  // rank found by the last Moore-Penrose inverse
  int neqA = 0;  // leading equations the design criterion covers
  int ncol = 0;  // columns of the rectangular classes

  virtual int nnz() { return 0; }
  // Base: one placeholder entry (offset, offset, 0).
  virtual void rcv(int* rows, int* cols, T* vals, int offset) {
    rows[0] = offset;
    cols[0] = offset;
    vals[0] = 0;
  }
  virtual Vsp<T> sparseRow(int) { return Vsp<T>(0); }
  virtual void sparseRow(int, Vsp<T>& out) {
    out.idx.clear();
    out.val.clear();
  }
  virtual Dsym<T> aBei(double a, double b);
  virtual void eperm(std::vector<int>&) { zk_stop("Base matrix has no eperm\n"); }
  virtual void print(std::string) { zk_printf("Base class, matrix has %d rows\n", nrow); }
  virtual void summary() {}
  virtual ~Mtx() = default;
};

// Users of Mtx get Dsym too: aBei returns one, and its base body lives there.
#include "dsym.h"

#endif
