// All console output of the engine goes through these two functions, and only
// from R's thread. Tests may divert the text into a buffer to compare it.
// Either may throw RJump (an interrupt or an error of a diverted console),
// so neither runs under r_guard, in a destructor or in a parallel region.
#ifndef ZK_CONSOLE_H
#define ZK_CONSOLE_H

#include <string>

void zk_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void zk_flush();

// Test hook: while a capture is active, console text is appended to it
// instead of reaching R's console.
void console_capture_begin();
std::string console_capture_end();

#endif
