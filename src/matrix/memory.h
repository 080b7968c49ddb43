// A size check before a large allocation. Under the usual overcommit a
// request larger than the machine can hold may still be granted, and the
// process is then killed when its pages are touched; so a request that
// cannot fit in physical memory ends the call first, with its size.
#ifndef ZK_MEMORY_H
#define ZK_MEMORY_H

#include <string>

// The machine's physical memory in bytes (all of it, not what is free now).
double physical_memory();

// Stops the call with "<what> needs X GB of memory; the machine has Y GB\n"
// (three significant digits)
// when bytes exceed physical memory. bytes is a double so that the product
// of two large orders cannot wrap; what names the request, e.g. "The Schur
// complement S of order 100000". Safe on any thread: it only throws.
void require_memory(double bytes, const std::string& what);

// Tests stand in a smaller machine, so that they stop where such a machine
// would without allocating anything; 0 restores the machine's own figure.
void set_memory_limit(double bytes);

#endif
