// Reading the R residual description into the residual classes.
//
// The description is a named list, one element per section, carrying the
// attribute "conditioning.factor". A section's element is a list whose first
// element specifies the section ("size", "initial", "model") and whose further
// elements are its dimensions ("facnam", "model", "uniq", "levels",
// "initial"). The first initial value of a section is its scale, 1 when it
// is R's NA.
//
// Ownership: what the readers create goes to the caller, or to the section or
// residual it is handed to; whatever was made is released when reading fails.
#ifndef ZK_R_RESIDUAL_H
#define ZK_R_RESIDUAL_H

#include "data.h"
#include "residual.h"

#include <Rinternals.h>

#include <string>
#include <vector>

// Fills residual (which arrives empty) from the description residual_list;
// data gives the dimensions' columns.
void make_residual(Residual& residual, SEXP& residual_list, DATA& data);

// A new section from its header, taking over dims (also when reading
// the header fails) and named name.
Section* new_section(SEXP& head, std::vector<Dimension*>& dims, std::string& name);

// A new dimension from its list. what names it in messages.
Dimension* dim_info(SEXP& dimension, DATA& data, const std::string& what = "Residual dimension");

#endif
