// A size check before a large allocation. Under the usual overcommit a
// request larger than the process can hold may still be granted, and the
// process is then killed when its pages are touched (or, under an
// address-space limit, the allocation fails with nothing to say what); so a
// request that cannot fit in what the process can still get ends the call
// first, with its size.
#ifndef ZK_MEMORY_H
#define ZK_MEMORY_H

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

// The bytes this process can still take, now: the least of the memory the
// system reports available, what the process's memory cgroup leaves below
// its limit (where one is set), and what the address-space limit (ulimit -v)
// leaves beyond the address space already in use. 0 when none of them can
// be read (nothing to compare with).
double available_memory();

// Stops the call with
// "<what> needs X GB of memory; the process can get Y GB\n" (three
// significant digits) when bytes exceed available_memory(). bytes is a
// double so that the product of two large orders cannot wrap; what names the
// request, e.g. "The Schur complement S of order 100000". Requests below
// 16 MB are let through unread, so that small matrices made often do not
// read the system's figures each time. Safe on any thread: it only throws.
void require_memory(double bytes, const std::string& what);
// The same for a request with `reserved` bytes more of address space that
// is mapped but mostly never touched (a library's buffers, threads'
// stacks): the reserve counts against an address-space limit, not against
// the memory the system or a cgroup has left. The message's figures
// include it on both sides.
void require_memory(double bytes, double reserved, const std::string& what);

// The least room that the cgroup at root + path and its ancestors up to
// root leave below their limits (limit_file less usage_file; a limit at or
// above `none` is none); negative when none has a limit. Used for the
// memory cgroups; a parameter so that tests can lay out a tree.
double cgroup_tree_room(const std::string& root, std::string path, const char* limit_file, const char* usage_file,
                        double none);

// The address space a thread of the OpenMP team takes for its stack: the
// runtime's OMP_STACKSIZE when set, else the threads' default, and a guard
// page. Counted for the team's threads that a call may start.
double thread_stack_bytes();

// Tests stand in a smaller process, so that they stop where such a process
// would without allocating anything; 0 restores the system's own figures.
void set_memory_limit(double bytes);

// Storage for the engine's large arrays (S, C and its inverse, the
// legal-interchange table, the decompositions' workspaces). Blocks of 2 MB
// and more are aligned to 2 MB and the kernel is asked to back them with
// huge pages where it offers them on request: the first touch of a fresh
// block then takes one fault per 2 MB instead of one per 4 KB page, which on
// virtual machines can cost more than the arithmetic done in the block.
// Smaller blocks come from malloc as usual. Throws
// std::bad_alloc when the memory is not granted.
void* large_allocate(std::size_t bytes);
// bytes: what large_allocate was asked for.
void large_release(void* p, std::size_t bytes) noexcept;
// The address space a block of large-array storage takes: from 2 MB on,
// its length rounded up to 2 MB (and, while it is mapped, kLargeAlignment
// more for a moment).
inline constexpr std::size_t kLargeAlignment = std::size_t{2} << 20;
double large_block_bytes(double bytes);
// Whether require_memory would let a request of `bytes`, with `reserved`
// bytes of address space beside, through now.
bool memory_fits(double bytes, double reserved);

// The bytes of large-array storage held at most at once since the last
// reset (held now: after a reset). Tests hold the call's account of its
// memory against it.
double large_bytes_peak();
void reset_large_bytes_peak();

template <typename T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(large_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { large_release(p, n * sizeof(T)); }
};

template <typename T, typename U>
bool operator==(const LargeAllocator<T>&, const LargeAllocator<U>&) {
  return true;
}
template <typename T, typename U>
bool operator!=(const LargeAllocator<T>&, const LargeAllocator<U>&) {
  return false;
}

template <typename T>
using large_vector = std::vector<T, LargeAllocator<T>>;

// Storage for the small buffers a search thread writes on every proposal.
// Each block starts on a cache line and fills whole lines, so no two
// threads' buffers share a line: from malloc, two threads' few-element
// buffers could sit side by side, and every write by one would evict the
// other's copy.
inline constexpr std::size_t kCacheLine = 64;

template <typename T>
struct LineAllocator {
  using value_type = T;
  LineAllocator() = default;
  template <typename U>
  LineAllocator(const LineAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > (static_cast<std::size_t>(-1) - kCacheLine) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = (n * sizeof(T) + kCacheLine - 1) / kCacheLine * kCacheLine;
    return static_cast<T*>(::operator new(bytes, std::align_val_t(kCacheLine)));
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t(kCacheLine)); }
};

template <typename T, typename U>
bool operator==(const LineAllocator<T>&, const LineAllocator<U>&) {
  return true;
}
template <typename T, typename U>
bool operator!=(const LineAllocator<T>&, const LineAllocator<U>&) {
  return false;
}

template <typename T>
using line_vector = std::vector<T, LineAllocator<T>>;

// An uninitialised block of large-array storage (a workspace a library
// writes before it reads), released with the owner.
struct LargeRelease {
  std::size_t bytes = 0;
  void operator()(void* p) const noexcept { large_release(p, bytes); }
};
template <typename T>
using large_buffer = std::unique_ptr<T[], LargeRelease>;

template <typename T>
large_buffer<T> make_large_buffer(std::size_t n) {
  return large_buffer<T>(LargeAllocator<T>().allocate(n), LargeRelease{n * sizeof(T)});
}

#endif
