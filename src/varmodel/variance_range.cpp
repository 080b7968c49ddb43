/*
 * Prints a variance with the fewest digits, six or more, that read back as the same double.
 */
#include "variance_range.h"

#include <cstdio>
#include <cstdlib>

std::string variance_text(double v) {
  char buf[32];
  for (int digits = 6; digits < 17; digits++) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (std::strtod(buf, nullptr) == v) return buf;
  }
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}
