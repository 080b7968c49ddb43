// Test support: the message an engine call raises, and what it prints.
#ifndef ZK_TEST_SUPPORT_H
#define ZK_TEST_SUPPORT_H

#include "console.h"
#include "zkerror.h"

#include <functional>
#include <string>

// The ZkError message f raises, or "" when it returns.
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ZkError& e) {
    return e.what();
  }
  return "";
}

// The console text f prints; the capture ends also when f raises.
inline std::string printed(const std::function<void()>& f) {
  console_capture_begin();
  try {
    f();
  } catch (...) {
    console_capture_end();
    throw;
  }
  return console_capture_end();
}

#endif
