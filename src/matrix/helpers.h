// Small helpers shared by every part of the engine: stopwatch and time stamps,
// integer sequences, text joining and splitting, mixed-radix digits.
#ifndef ZK_HELPERS_H
#define ZK_HELPERS_H

#include <array>
#include <string>
#include <vector>

// Stopwatch: flag non-zero restarts it and returns 0; flag zero returns the
// seconds since the last call and restarts it.
double etime(int flag);
// Prints the wall-clock time of the current second (ctime text).
void time_now();

std::vector<int> seq0(int n);
std::vector<int> seq1(int a, int b);

std::string implode(std::vector<std::string> parts, std::string sep);
std::vector<std::string> str_split(const std::string& s, std::string d);
bool is_call(const std::string& s);
// strtod of the whole text; the missing-value marker when anything follows the number.
double str2dble(const std::string& s);
// Mixed-radix digits of k, most significant first; place[0] is never read.
std::vector<int> radix(const std::vector<int>& place, int k);
// Exchanges v[ij[0]] and v[ij[1]].
void v_exchg(std::vector<int>& v, const std::array<int, 2>& ij);

#endif
