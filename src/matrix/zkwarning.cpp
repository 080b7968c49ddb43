/*
 * Collects warning texts in a process-wide queue in arrival order, to be taken all at once or
 * popped one at a time into a caller's plain buffer.
 */
#include "zkwarning.h"

#include "zkerror.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <deque>

namespace {
// Process-wide: one call runs at a time, and only on R's thread.
std::deque<std::string>& pending() {
  static std::deque<std::string> texts;
  return texts;
}
}  // namespace

void zk_warning(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = zk_vformat(fmt, ap);
  va_end(ap);
  pending().push_back(std::move(msg));
}

std::vector<std::string> zk_take_warnings() {
  std::vector<std::string> out(pending().begin(), pending().end());
  pending().clear();
  return out;
}

void zk_clear_warnings() { pending().clear(); }

bool zk_pop_warning(char* buf, size_t size) {
  if (pending().empty() || size == 0) return false;
  const std::string& front = pending().front();
  // Copies at most size - 1 bytes and always terminates: with size 3, the text "abcd" comes out as
  // "ab".
  const size_t n = std::min(front.size(), size - 1);
  std::memcpy(buf, front.data(), n);
  buf[n] = '\0';
  pending().pop_front();
  return true;
}
