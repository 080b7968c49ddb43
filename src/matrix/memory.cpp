#include "memory.h"

#include "zkerror.h"

#include <unistd.h>

#include <atomic>

namespace {

std::atomic<double> limit_override{0.0};

double machine_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  // Unknown: nothing to compare with, so nothing is refused.
  if (pages <= 0 || page <= 0) return 0.0;
  return static_cast<double>(pages) * static_cast<double>(page);
}

}  // namespace

double physical_memory() {
  const double o = limit_override.load();
  if (o > 0) return o;
  static const double machine = machine_memory();
  return machine;
}

void require_memory(double bytes, const std::string& what) {
  const double have = physical_memory();
  if (have > 0 && !(bytes <= have))
    zk_stop("%s needs %.3g GB of memory; the machine has %.3g GB\n", what.c_str(), bytes / 1e9, have / 1e9);
}

void set_memory_limit(double bytes) { limit_override.store(bytes > 0 ? bytes : 0.0); }
