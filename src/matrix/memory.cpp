#include "memory.h"

#include "zkerror.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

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

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}

void* large_allocate(std::size_t bytes) {
  if (bytes < kHugePage) {
    void* p = std::malloc(bytes > 0 ? bytes : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  if (bytes > static_cast<std::size_t>(-1) - kHugePage) throw std::bad_alloc();
  const std::size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, length);
  if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  // Only advice: where huge pages are not offered the block stays as it is.
  madvise(p, length, MADV_HUGEPAGE);
#endif
  return p;
}

void large_release(void* p) noexcept { std::free(p); }
