// The formula classes. A model formula is an ordered list of structure
// groups (Struc_grp), each an ordered run of terms (Term) that share one
// variance structure, each term an ordered list of factors (Factor,
// factors.h). The formula readers create and complete them; everything
// after reading only queries them.
//
// Ownership: a Formula owns its groups, a group its terms and the variance
// models it made, a term its factors; each deletes what it owns when it is
// destroyed. Ownership passes when a pointer is handed over (add_term, fresh,
// appending to struc_grps), also when completing then fails. The known
// matrices that vm, vrk and tvrk models use stay the known-structure table's.
// None of these classes can be copied.
#ifndef ZK_MEMBERS_H
#define ZK_MEMBERS_H

#include "cooll.h"
#include "factors.h"
#include "known.h"
#include "mtx.h"
#include "vmtx.h"

#include <string>
#include <vector>

class DATA;

class Term {
public:
  std::vector<Factor*> factors;  // owned
  std::string name;              // the term label
  int order = 0;                 // number of factors - 1
  int size = 0;                  // number of design columns
  int seq_no = 0;                // the label's sequence number in its formula

  Term() = default;
  Term(const Term&) = delete;
  Term& operator=(const Term&) = delete;
  ~Term();

  // Takes over the factors. An at() factor selects records rather than
  // adding columns, so it does not count towards the size.
  void add_term(const std::vector<Factor*>& fs, const std::string& label, int seq);
  void print() const;
};

class Struc_grp {
public:
  std::vector<Term*> terms;              // owned
  std::string name;                      // the term labels joined by "+"
  VMtx<double>* outer_vm = nullptr;      // group-level model, or none; owned
  std::vector<VMtx<double>*> vms;        // component models; owned
  int colW = 0;                          // first design column; set by the assembly

  Struc_grp() = default;
  Struc_grp(const Struc_grp&) = delete;
  Struc_grp& operator=(const Struc_grp&) = delete;
  ~Struc_grp();

  // Takes over the terms and creates the variance models: the outer one
  // from outer (none when its keyword is empty), one component per info.
  // vm, vrk and tvrk components are given known, own ones their R function.
  Struc_grp* fresh(const std::vector<Term*>& ts, std::vector<STR_INFO>& infos, known_struct<double>& known,
                   STR_INFO& outer);

  int neq() const;
  // Row i of the inverse of the group's variance matrix: the outer model's
  // first parameter times the direct product of the components.
  Vsp<double> getSparseInvRow(int i);
  void getSparseInvRow(int i, Vsp<double>& out);
  void print(std::string fmt) const;

  int svm_sz() const;
  VMtx<double>* get_vm(int k) const;

private:
  VMtx<double>* ready_model(const STR_INFO& info);
  void check_row(int i) const;
  void scale_row(Vsp<double>& row) const;
};

class Formula {
public:
  std::vector<Struc_grp*> struc_grps;  // owned, each once
  int intercept = 0;

  Formula() = default;
  Formula(const Formula&) = delete;
  Formula& operator=(const Formula&) = delete;
  ~Formula();

  // g: group index, t: term index within group g.
  std::string this_struc(int g) const;
  int t_tlev(int g, int t) const;
  void set_colW(int g, int col);
  int colWs(int g) const;
  std::vector<int> nterms() const;
  int neqs(int g) const;
  int neq() const;
  std::vector<std::string> struc_names() const;
  std::vector<std::string> factor_names() const;
  // Indices of the first term named label; a label of no term ends the call.
  void find_term(const std::string& label, int& g, int& t) const;
  // One record per factor of the term, with the members the design assembly
  // reads; the names, model and call stay empty.
  void t_inter(std::vector<FAC_INFO>& out, int g, int t) const;
  // 1 when the first factor of the first term of the first group is a vm or
  // vrk factor; 0 otherwise, also when there is no such factor.
  int is_vm() const;
  Vsp<double> getSparseInvRow(int g, int i);
  void getSparseInvRow(int g, int i, Vsp<double>& out);
  void print(const std::string& label, std::string fmt) const;

  // The formula's design, one row per data record, leaving out the groups
  // named in excl; records each assembled group's first column. F2 supplies
  // the operands of xpr() terms (dsgnMatrix.cpp).
  Cooll<double> dsgnMatrix(Formula& F2, DATA& data, std::vector<std::string>& excl);

private:
  Struc_grp* group(int g) const;
  Term* term(int g, int t) const;
};

#endif
