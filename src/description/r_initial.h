// Initial values of variance parameters and the variance-model descriptions
// (STR_INFO) of structure groups, read from the R model objects: the outer
// (group-level) description and one component description per factor of a
// plain term, or per component of a str() group.
//
// Describing looks up the known inverse structure that a vm, vrk or tvrk
// component needs in the process-wide table into the caller's one record,
// which Struc_grp::fresh hands to every such component of the group. The
// component's size is known by then: a structure of another order is refused
// before it is converted.
#ifndef ZK_R_INITIAL_H
#define ZK_R_INITIAL_H

#include "factors.h"
#include "known.h"
#include "members.h"

#include <Rinternals.h>

#include <string>
#include <vector>

// param and param_type of info from an initial-values vector: real values
// with one "Tgamma" type code per value. R's NULL, an empty vector or a first
// value of R's NA leave both empty. Nothing else of info changes. who, when
// given, names the structure, section or dimension in the messages.
void get_init(SEXP values, STR_INFO& info, const std::string& who = std::string());

// Describes the plain term terms[0]. vars: the formula's "Vars" list; gp: the
// term's G parameters; random: non-zero for a random formula. A term of a
// formula that is not random gets an empty outer model and no components.
void new_single_vmod(SEXP& vars, SEXP& gp, std::vector<Term*>& terms, std::vector<STR_INFO>& infos,
                     known_struct<double>& known, int random, STR_INFO& outer);

// Describes a str() group from its "Call" list (one element per component)
// and the G parameters of its first term.
void new_str_vmod(SEXP& call, SEXP& gp, std::vector<STR_INFO>& infos, known_struct<double>& known,
                  STR_INFO& outer);

#endif
