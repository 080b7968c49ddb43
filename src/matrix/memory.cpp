#include "memory.h"

#include "zkerror.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::atomic<double> limit_override{0.0};

// Below this a request is not worth reading the system's figures for.
constexpr double kUncheckedBytes = 16.0 * (1 << 20);

// A limit of cgroup v1 at or above this is "no limit" (the kernel reports
// its largest page-aligned value).
constexpr double kNoCgroupLimit = 1e18;

// The first number of the line of `file` that starts with `key`, times
// `unit`; negative when there is none.
double status_field(const char* file, const std::string& key, double unit) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size(), key) == 0) {
      const char* s = line.c_str() + key.size();
      char* end = nullptr;
      const double v = std::strtod(s, &end);
      return end == s ? -1.0 : v * unit;
    }
  return -1.0;
}

// A file holding one number ("max" or anything else unreadable: negative).
double file_number(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word)) return -1.0;
  char* end = nullptr;
  const double v = std::strtod(word.c_str(), &end);
  return end == word.c_str() || *end != '\0' ? -1.0 : v;
}

// What one cgroup directory leaves below its limit; negative without one.
double cgroup_dir_room(const std::string& dir, const char* limit_file, const char* usage_file, double none) {
  const double limit = file_number(dir + "/" + limit_file);
  if (limit < 0 || limit >= none) return -1.0;
  const double usage = file_number(dir + "/" + usage_file);
  return std::max(1.0, limit - std::max(usage, 0.0));  // 1: none left, yet a figure
}

// What the memory cgroups leave below their limits; negative without a
// limit. The process's own cgroup and its ancestors are read where the
// mount shows the whole tree; a namespaced mount shows the process's cgroup
// at its root, which the walk reaches last.
double cgroup_room() {
  std::string v1_path, v2_path;
  {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, 3, "0::") == 0) v2_path = line.substr(3);
      const size_t at = line.find(":memory:");
      if (at != std::string::npos) v1_path = line.substr(at + 8);
    }
  }
  // The kernel's root path "/" is the mount's root itself.
  if (v2_path == "/") v2_path.clear();
  if (v1_path == "/") v1_path.clear();
  const double v2 = cgroup_tree_room("/sys/fs/cgroup", v2_path, "memory.max", "memory.current", 1e300);
  if (v2 >= 0) return v2;
  return cgroup_tree_room("/sys/fs/cgroup/memory", v1_path, "memory.limit_in_bytes", "memory.usage_in_bytes",
                          kNoCgroupLimit);
}

// What the address-space limit leaves; negative without a limit.
double address_space_room() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return -1.0;
  const double used = status_field("/proc/self/status", "VmSize:", 1024.0);
  return std::max(1.0, static_cast<double>(rl.rlim_cur) - std::max(used, 0.0));
}

double physical_pages() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return -1.0;
  return static_cast<double>(pages) * static_cast<double>(page);
}

}  // namespace

// The least that the cgroup `path` under `root` and every cgroup above it
// leave: a limit set on a parent (a container's, a user slice's) binds the
// process as much as its own. Negative when none sets a limit.
double cgroup_tree_room(const std::string& root, std::string path, const char* limit_file, const char* usage_file,
                        double none) {
  double room = -1.0;
  for (;;) {
    const double r = cgroup_dir_room(root + path, limit_file, usage_file, none);
    if (r >= 0 && (room < 0 || r < room)) room = r;
    const size_t slash = path.find_last_of('/');
    if (path.empty() || slash == std::string::npos) break;
    path.erase(slash);
  }
  return room;
}

namespace {

// What the system and the memory cgroups leave: the least of MemAvailable
// (without it, old kernels or no /proc, the machine's whole memory) and the
// cgroups' rooms; negative when none can be read.
double physical_room() {
  double have = status_field("/proc/meminfo", "MemAvailable:", 1024.0);
  if (have < 0) have = physical_pages();
  const double room = cgroup_room();
  if (room >= 0 && (have < 0 || room < have)) have = room;
  return have;
}

// The bytes a request of `bytes`, beside `reserved` bytes of address space
// that stay mostly untouched, can have: the address-space room, and the
// physical room with the reserve (which takes no memory) added. 0 when
// nothing can be read.
double room_for(double reserved) {
  const double o = limit_override.load();
  if (o > 0) return o;
  double have = physical_room();
  if (have >= 0) have += reserved;
  const double as = address_space_room();
  if (as >= 0 && (have < 0 || as < have)) have = as;
  return have < 0 ? 0.0 : have;
}

}  // namespace

double available_memory() { return room_for(0.0); }

void require_memory(double bytes, const std::string& what) { require_memory(bytes, 0.0, what); }

bool memory_fits(double bytes, double reserved) {
  const double need = bytes + reserved;
  if (need < kUncheckedBytes && limit_override.load() <= 0) return true;
  const double have = room_for(reserved);
  return !(have > 0 && !(need <= have));
}

void require_memory(double bytes, double reserved, const std::string& what) {
  const double need = bytes + reserved;
  if (!memory_fits(bytes, reserved)) {
    const double have = room_for(reserved);
    zk_stop("%s needs %.3g GB of memory; the process can get %.3g GB\n", what.c_str(), need / 1e9, have / 1e9);
  }
}

namespace {

// OMP_STACKSIZE as the runtime reads it: a size with an optional unit B, K,
// M or G (K without one); negative when unset or unreadable.
double omp_stack_setting() {
  const char* v = std::getenv("OMP_STACKSIZE");
  if (v == nullptr) return -1.0;
  char* end = nullptr;
  const double size = std::strtod(v, &end);
  if (end == v || !(size >= 0)) return -1.0;
  while (*end == ' ') end++;
  switch (*end) {
    case 'b': case 'B': return size;
    case 'm': case 'M': return size * (1 << 20);
    case 'g': case 'G': return size * (1 << 30);
    default: return size * 1024;
  }
}

}  // namespace

double thread_stack_bytes() {
  double stack = omp_stack_setting();
  if (stack < 0) {
    stack = 8.0 * (1 << 20);  // glibc's usual default, should the query fail
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
      size_t size = 0;
      if (pthread_attr_getstacksize(&attr, &size) == 0 && size > 0) stack = static_cast<double>(size);
      pthread_attr_destroy(&attr);
    }
  }
  return stack + static_cast<double>(sysconf(_SC_PAGE_SIZE));
}

void set_memory_limit(double bytes) { limit_override.store(bytes > 0 ? bytes : 0.0); }

namespace {
constexpr std::size_t kHugePage = kLargeAlignment;

// Bytes of large-array storage held now and at most since the last reset.
std::atomic<double> large_held{0.0}, large_peak{0.0};

void add_held(double bytes) {
  double held = large_held.load();
  while (!large_held.compare_exchange_weak(held, held + bytes)) {
  }
  double peak = large_peak.load();
  while (held + bytes > peak && !large_peak.compare_exchange_weak(peak, held + bytes)) {
  }
}

void* allocate_block(std::size_t bytes);
}  // namespace

double large_bytes_peak() { return large_peak.load(); }
void reset_large_bytes_peak() { large_peak.store(large_held.load()); }

void* large_allocate(std::size_t bytes) {
  void* p = allocate_block(bytes);
  add_held(static_cast<double>(bytes));
  return p;
}

void large_release(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  add_held(-static_cast<double>(bytes));
  if (bytes < kHugePage)
    std::free(p);
  else
    munmap(p, (bytes + kHugePage - 1) / kHugePage * kHugePage);
}

double large_block_bytes(double bytes) {
  const double huge = static_cast<double>(kHugePage);
  return bytes < huge ? bytes : std::ceil(bytes / huge) * huge;
}

namespace {
// A block of 2 MB and more is mapped on its own, 2 MB longer than its
// length so that a 2 MB boundary lies within, and the ends beyond the
// aligned block are unmapped at once: it then takes its length rounded up
// to 2 MB of address space, which the call's account counts. (The C
// library's aligned allocation keeps the whole over-length mapping, up to
// 4 MB beyond each block, which nothing counted.)
void* allocate_block(std::size_t bytes) {
  if (bytes < kHugePage) {
    void* p = std::malloc(bytes > 0 ? bytes : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  if (bytes > static_cast<std::size_t>(-1) - 2 * kHugePage) throw std::bad_alloc();
  const std::size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t end = start + length + kHugePage;
  if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  void* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  // Only advice: where huge pages are not offered the block stays as it is.
  madvise(p, length, MADV_HUGEPAGE);
#endif
  return p;
}
}  // namespace
