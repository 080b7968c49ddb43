// The residual classes. The residual variance structure is an ordered list
// of sections (Section), each covering a consecutive block of the data's rows
// with its own scale factor and its dimensions (Dimension), each dimension
// with a variance model. The residual reader creates and completes them;
// afterwards they are only queried and printed.
//
// The inverse residual matrix is block diagonal over the sections: the block
// of a section is the inverse of the direct product of its dimension models
// divided by its scale. The section's own model is kept for the print-out
// only.
//
// Ownership: a Residual owns its sections, a section its dimensions and its
// own model, a dimension its model; each deletes what it owns when it is
// destroyed. Ownership passes when a pointer is handed over (fresh, appending
// to sections), also when completing then fails. None of these classes can
// be copied.
#ifndef ZK_RESIDUAL_H
#define ZK_RESIDUAL_H

#include "factors.h"
#include "mtx.h"
#include "vmtx.h"

#include <string>
#include <vector>

class Dimension {
public:
  std::string name;                // factor name
  std::string base_name;           // data column name
  std::string model;               // variance keyword
  int levels_in_data = 0;          // distinct values of the factor
  int levels_in_factor = 0;        // levels of the factor
  int col_in_data = 0;             // 0-based data column
  VMtx<double>* vm = nullptr;      // owned

  Dimension() = default;
  Dimension(const Dimension&) = delete;
  Dimension& operator=(const Dimension&) = delete;
  ~Dimension();

  // Takes the dimension's members from info (its keyword from constructor)
  // and creates its model from str; returns this dimension.
  Dimension* fresh(const FAC_INFO& info, const STR_INFO& str);
  void print(std::string fmt) const;
};

class Section {
public:
  std::vector<Dimension*> dims;          // owned, each once
  std::string name;                      // the section's name in the R list
  int size = 0;                          // data rows covered
  std::string model;                     // keyword of the section's own model
  VMtx<double>* section_vm = nullptr;    // owned; takes no part in the rows
  double scale = 1.0;                    // the rows are divided by it

  Section() = default;
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;
  ~Section();

  // Takes over the dimensions and creates the section's own model from
  // info; returns this section.
  Section* fresh(const STR_INFO& info, const std::vector<Dimension*>& ds, const std::string& section_name);
  // The dimension models, in order.
  std::vector<VMtx<double>*> get_sectionR() const;
  void print(std::string fmt) const;
};

class Residual {
public:
  std::vector<Section*> sections;  // owned, each once
  std::string cond_factor;         // the "conditioning.factor" attribute

  Residual() = default;
  Residual(const Residual&) = delete;
  Residual& operator=(const Residual&) = delete;
  ~Residual();

  // s: 0-based section index.
  int get_s_size(int s) const;
  int get_s_dim(int s) const;
  // Row i of section s's block of the inverse residual matrix, its indices
  // numbered over all sections (shifted by the sizes of the sections before).
  void getSparseInvRow(int s, int i, Vsp<double>& out);
  // The rows are printed with "%6.3f" whatever fmt is; fmt goes to the models.
  void print(std::string fmt);

private:
  Section* section(int s) const;
  void check_rows(const Section& sec, int i) const;
};

#endif
