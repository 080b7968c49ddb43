// A size check before a large allocation. Under the usual overcommit a
// request larger than the machine can hold may still be granted, and the
// process is then killed when its pages are touched; so a request that
// cannot fit in physical memory ends the call first, with its size.
#ifndef ZK_MEMORY_H
#define ZK_MEMORY_H

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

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

// Storage for the engine's large arrays (S, C and its inverse, the
// legal-interchange table, the decompositions' workspaces). Blocks of 2 MB
// and more are aligned to 2 MB and the kernel is asked to back them with
// huge pages where it offers them on request: the first touch of a fresh
// block then takes one fault per 2 MB instead of one per 4 KB page. On
// virtual machines a 4 KB fault can cost over 10 us, so that touching a
// fresh n x n S at n = 2000 (32 MB) took longer than its factorisation's
// arithmetic. Smaller blocks come from malloc as usual. Throws
// std::bad_alloc when the memory is not granted.
void* large_allocate(std::size_t bytes);
void large_release(void* p) noexcept;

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
  void deallocate(T* p, std::size_t) noexcept { large_release(p); }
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

// An uninitialised block of large-array storage (a workspace a library
// writes before it reads), released with the owner.
struct LargeRelease {
  void operator()(void* p) const noexcept { large_release(p); }
};
template <typename T>
using large_buffer = std::unique_ptr<T[], LargeRelease>;

template <typename T>
large_buffer<T> make_large_buffer(std::size_t n) {
  return large_buffer<T>(LargeAllocator<T>().allocate(n));
}

#endif
