// The engine's view of the R data frame: one row per experimental unit, one
// column per variable. Cells are read from the frame in place when asked for,
// converted to doubles, with R's missing values replaced by the missing-value
// marker; only the column names and the two counts are copied.
//
// Everything here runs on R's thread. A parallel region that needs the data
// takes plain copies of its columns with colVectors() before it opens, so no
// worker thread touches R or can reach an error.
#ifndef ZK_DATA_H
#define ZK_DATA_H

#include <Rinternals.h>

#include <string>
#include <vector>

class DATA {
public:
  SEXP* frame = nullptr;           // the caller's handle of the frame; must outlive the table
  std::vector<int> dims;           // row count, column count
  std::vector<std::string> names;  // column names in column order
  double mv_value = -1e-37;        // put in place of every R missing value
  int keep_count = 0;              // length of the attribute "keep"
  SEXP keep = R_NilValue;          // the attribute "keep", read an entry at a time
  SEXP rkeep = R_NilValue;         // the attribute "rkeep", read an entry at a time
  int rkeep_count = 0;             // length of "rkeep"
  std::vector<int> mvUnits;        // "mvUnits" as 0-based unit numbers

  // Binds the table to the caller's variable `df` (by reference, not a copy).
  void init(SEXP& df);
  // Lets the caller set the missing-value marker before any cell is read.
  double* mv_ind() { return &mv_value; }

  int nrow() const { return dims.size() == 2 ? dims[0] : 0; }
  int ncol() const { return dims.size() == 2 ? dims[1] : 0; }

  std::vector<double> record(int r) const;
  std::vector<double> part_record(int r, const std::vector<int>& cols) const;
  double d_elem(unsigned r, unsigned j) const;

  int colIndex(const std::string& name) const;
  std::vector<int> colIndices(const std::vector<std::string>& cols) const;
  std::vector<double> colVector(const std::string& name) const;
  // Copies of the named columns, converted, for use where R may not be called
  // (worker threads). Every name and column type is checked before anything is
  // copied.
  std::vector<std::vector<double>> colVectors(const std::vector<std::string>& cols) const;

  int uniqueCount(const std::string& name) const;
  int levelCount(const std::string& name, int k) const;
  int inAvalue(const std::string& name) const;

  int lenKeep() const { return keep_count; }
  int is_keep(int i) const;
  int recKeep(int i) const;
  std::vector<int> mvrec() const { return mvUnits; }

  void clear();
  void print() const;

private:
  SEXP column(int j) const;
};

#endif
