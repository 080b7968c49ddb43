// The records with which the readers of the R model objects hand over what
// they gathered: FAC_INFO (one factor of a term, or one residual dimension)
// and STR_INFO (one variance structure), and the formula's Factor, which
// keeps the members of a FAC_INFO.
//
// Transfers between FAC_INFO and Factor go member by member, by name: the two
// level counts stand in different orders in the two.
#ifndef ZK_FACTORS_H
#define ZK_FACTORS_H

#include <string>
#include <vector>

struct FAC_INFO {
  std::string name;              // factor name; for an at() level the level's name
  std::string vars_name;         // the "Vars" element that describes the factor
  std::string base_name;         // data column read; for xpr() the expression text
  std::string constructor;       // "at", "grp", "lin", "xpr" or a variance keyword
  std::string model;             // variance keyword of the factor
  std::string call;              // call text
  std::vector<std::string> argv;  // arguments
  int inAval = 0;                // "inAval" attribute of the data column, 0 when absent
  int levels_in_factor = 0;      // number of levels; for at() the level code to match
  int levels_in_data = 0;        // distinct values in the data column
  int col_in_data = 0;           // 0-based data column; -1 for none
};

struct STR_INFO {
  std::string model;                    // variance keyword; empty: no model
  int size = 0;                         // order of the variance matrix
  double scale = 1.0;                   // first initial value, 1 when missing
  std::vector<double> param;            // initial parameter values
  std::vector<std::string> param_type;  // "R" or "V" per value
  std::vector<std::string> args;        // for own: the R function's name first
};

class Factor {
public:
  std::string name;
  std::string vars_name;
  std::string base_name;
  std::string constructor;
  std::string model;
  std::string call;
  std::vector<std::string> argv;
  int inAval = 0;
  int levels_in_data = 0;
  int levels_in_factor = 0;
  int col_in_data = 0;

  // Copies every member of info; returns this factor.
  Factor* fresh(const FAC_INFO& info);
  void print() const;
};

#endif
