/*
 * Fills a formula Factor from the FAC_INFO a reader produced, and prints a Factor as one labelled
 * line per member, indented to sit under Term::print's output.
 */
#include "factors.h"

#include "console.h"

// Each assignment overwrites, so a reused Factor keeps nothing of an earlier FAC_INFO; argv is
// replaced whole rather than appended.
Factor* Factor::fresh(const FAC_INFO& info) {
  name = info.name;
  vars_name = info.vars_name;
  base_name = info.base_name;
  constructor = info.constructor;
  model = info.model;
  call = info.call;
  argv = info.argv;
  inAval = info.inAval;
  levels_in_data = info.levels_in_data;
  levels_in_factor = info.levels_in_factor;
  col_in_data = info.col_in_data;
  return this;
}

void Factor::print() const {
  zk_printf("      Factor name: %s\n", name.c_str());
  zk_printf("      Vars name: %s\n", vars_name.c_str());
  zk_printf("      Base name: %s\n", base_name.c_str());
  zk_printf("      Constructor: %s\n", constructor.c_str());
  zk_printf("      Call: %s\n", call.c_str());
  // Arguments follow the label on one line, each after a space, so an empty argv prints just the
  // label.
  zk_printf("      Argv: ");
  for (const std::string& a : argv) zk_printf(" %s", a.c_str());
  zk_printf("\n");
  zk_printf("      Levels in factor %d\n", levels_in_factor);
  zk_printf("      Levels in data: %d\n", levels_in_data);
  zk_printf("      Col in data: %d\n", col_in_data);
}
