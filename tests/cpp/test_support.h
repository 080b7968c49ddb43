// Test support: the message an engine call raises, and what it prints.
#ifndef ZK_TEST_SUPPORT_H
#define ZK_TEST_SUPPORT_H

#include "console.h"
#include "zkerror.h"

#include <functional>
#include <string>
#include <vector>

// The elements of any vector as a plain std::vector, to compare with one.
template <typename V>
std::vector<typename V::value_type> plain(const V& v) {
  return std::vector<typename V::value_type>(v.begin(), v.end());
}

// The end of the message that refuses a variance-model keyword.
#define ZK_KNOWN_MODELS \
  "; the known models are id, idv, idh, ide, cor, corv, corh, corgh, ar1, ar1v, ar1h, us, vm, vrk, tvrk, own\n"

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
