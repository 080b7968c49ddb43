/*
 * Formats printf-style text into a std::string, sizing it exactly, and raises it as a ZkError
 * carrying that text.
 */
#include "zkerror.h"

#include <cstdio>
#include <vector>

std::string zk_vformat(const char* fmt, va_list ap) {
  va_list ap2;
  // The measuring vsnprintf consumes its va_list, so it works on a copy and leaves ap for the
  // write.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap2);
  va_end(ap2);
  if (n <= 0) return std::string();
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  std::vsnprintf(buf.data(), buf.size(), fmt, ap);
  return std::string(buf.data(), static_cast<size_t>(n));
}

void zk_stop(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = zk_vformat(fmt, ap);
  va_end(ap);
  throw ZkError(msg);
}

std::string zk_format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = zk_vformat(fmt, ap);
  va_end(ap);
  return msg;
}
