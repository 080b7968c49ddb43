// What one call will hold at once, counted from sizes alone before the
// set-up allocates any of it: the legal-interchange table, S, C with its
// inverse (and the searched random terms' part of C, kept for rebuilds), the
// decomposition's workspace, and for a search Q with the copies its form
// makes (per thread in the multi-thread forms).
#ifndef ZK_FOOTPRINT_H
#define ZK_FOOTPRINT_H

#include "zkOptions.h"

#include <string>
#include <utility>
#include <vector>

// The sizes a call's memory follows from.
struct CallShape {
  int units = 0;         // n: data rows, the order of S
  int effects = 0;       // t: W1 columns, the order of C
  bool keeps_k = false;  // a searched term is random: C's G^-1 part is kept
  int threads = 1;       // the team a multi-thread search runs on
};

// The parts held at the call's peak, each with its bytes; parts of 0 bytes
// are left out.
std::vector<std::pair<std::string, double>> call_parts(const CallShape& shape, const OPTIONS& options);

// Ends the call when an index of S, C or Q would not fit 32 bits, when the
// decomposition's LAPACK workspace would not, or when the parts together
// exceed the memory the process can get; the message lists the parts.
void require_call_memory(const CallShape& shape, const OPTIONS& options);

#endif
