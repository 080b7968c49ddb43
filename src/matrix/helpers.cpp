/*
 * Holds one process-wide stopwatch in nanoseconds and provides small utilities: integer sequences,
 * joining and splitting text, a strict number parse, mixed-radix digits and an element swap. The
 * stopwatch value is shared by every caller of etime, so each reading measures from whichever call
 * came last.
 */
#include "helpers.h"
#include "console.h"
#include "zkerror.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace {
// Process-wide stopwatch: nanoseconds of the system clock, zero at load.
int64_t stopwatch_ns = 0;

int64_t clock_ns() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

// Every call restarts the stopwatch, so calls with flag zero return lap times: restart at 0 s,
// then readings at 2 s and 5 s return 2 and 3.
double etime(int flag) {
  int64_t now = clock_ns();
  if (flag) {
    stopwatch_ns = now;
    return 0.0;
  }
  double secs = static_cast<double>(now - stopwatch_ns) / 1e9;
  stopwatch_ns = now;
  return secs;
}

void time_now() {
  std::time_t t = std::time(nullptr);
  char buf[64];
  // ctime_r: the same text as ctime, without its shared static buffer.
  const char* text = ctime_r(&t, buf);
  zk_printf("%s", text ? text : "\n");
}

std::vector<int> seq0(int n) {
  if (n < 0) zk_stop("seq0: negative length %d\n", n);
  std::vector<int> v(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) v[i] = i;
  return v;
}

// Inclusive range; b = a - 1 gives an empty vector. The 64-bit counter lets b = INT_MAX end the
// loop.
std::vector<int> seq1(int a, int b) {
  if (b < a - 1) zk_stop("seq1: negative length from %d to %d\n", a, b);
  std::vector<int> v;
  v.reserve(static_cast<size_t>(static_cast<int64_t>(b) - a + 1));
  for (int64_t i = a; i <= b; i++) v.push_back(static_cast<int>(i));
  return v;
}

std::string implode(std::vector<std::string> parts, std::string sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Adjacent delimiters give empty pieces: "a,,b" split at "," yields "a", "" and "b". An empty s
// yields a single empty piece.
std::vector<std::string> str_split(const std::string& s, std::string d) {
  std::vector<std::string> pieces;
  if (d.empty()) return {s};  // nothing to split at
  size_t o = 0;
  size_t p = s.find(d);
  while (p != std::string::npos) {
    pieces.push_back(s.substr(o, p - o));
    o = p + d.size();
    p = s.find(d, o);
  }
  pieces.push_back(s.substr(o));
  return pieces;
}

bool is_call(const std::string& s) { return s.find('~') != std::string::npos; }

double str2dble(const std::string& s) {
  const char* begin = s.c_str();
  char* end = nullptr;
  double v = std::strtod(begin, &end);
  // An empty string parses nothing, leaves end at the terminator and so returns 0, not the marker.
  if (*end != '\0') return -1e-37;
  return v;
}

// place[j] is the value of digit j. With place {1, 10, 100} and k = 345, the loop takes 3, then 4,
// and the remainder 5 is pushed last.
std::vector<int> radix(const std::vector<int>& place, int k) {
  std::vector<int> digits;
  int m = static_cast<int>(place.size());
  for (int j = m - 1; j >= 1; j--) {
    digits.push_back(k / place[j]);
    k = k % place[j];
  }
  digits.push_back(k);
  return digits;
}

void v_exchg(std::vector<int>& v, const std::array<int, 2>& ij) {
  int t = v[ij[0]];
  v[ij[0]] = v[ij[1]];
  v[ij[1]] = t;
}
