/*
 * Holds the fixed keyword-to-kind table and answers lookups on it; is_constructor turns kind 1
 * into 1 and kinds 0 and 2 into 0.
 */
#include "keyword_table.h"
#include "zkerror.h"

const std::map<std::string, int> sp = {
    {"at", 2},    {"grp", 1},   {"lin", 1},   {"xpr", 1},  {"id", 0},   {"idv", 0},
    {"idh", 0},   {"cor", 0},   {"corv", 0},  {"corh", 0}, {"corg", 0}, {"corgv", 0},
    {"corgh", 0}, {"ar1", 0},   {"ar1v", 0},  {"ar1h", 0}, {"diag", 0}, {"us", 0},
    {"vm", 2},    {"vrk", 2},   {"tvrk", 2},  {"ide", 0},
};

int is_constructor(const std::string& name) {
  auto it = sp.find(name);
  if (it == sp.end()) zk_stop("Out of range exception in is_constructor: %s\n", name.c_str());
  return it->second == 1 ? 1 : 0;
}

bool is_keyword(const std::string& name) { return sp.count(name) > 0; }

// Joins the keys with ", " in std::map's sorted order, so the list starts "ar1, ar1h, ar1v, at".
std::string keyword_names() {
  std::string out;
  for (const auto& k : sp) out += (out.empty() ? "" : ", ") + k.first;
  return out;
}
