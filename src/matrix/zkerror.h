// The one exception type of the engine. Every fatal condition is raised as a
// ZkError carrying the exact text the user will see; only the .Call boundary
// turns it into R's error, once the call's C++ objects are gone.
#ifndef ZK_ZKERROR_H
#define ZK_ZKERROR_H

#include <cstdarg>
#include <stdexcept>
#include <string>

class ZkError : public std::runtime_error {
public:
  explicit ZkError(const std::string& msg) : std::runtime_error(msg) {}
};

// printf-style raise; text that comes from the user must be an argument,
// never part of the format.
[[noreturn]] void zk_stop(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// printf-style formatting into a std::string.
std::string zk_vformat(const char* fmt, va_list ap);
std::string zk_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Runs body(); a ZkError it raises is raised again with `context` in front,
// so that a message from inside a variance model says which structure,
// section or dimension of the request it belongs to.
template <typename F>
void with_context(const std::string& context, F&& body) {
  try {
    body();
  } catch (const ZkError& e) {
    throw ZkError(context + e.what());
  }
}

#endif
