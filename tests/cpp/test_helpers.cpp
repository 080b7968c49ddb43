/*
 * Tests, against an embedded R session, a set of small helpers. They cover a stopwatch, the
 * printed current time, integer ranges, joining and splitting strings on a separator, and parsing
 * text as a double. They also cover place-value digits, swapping two elements, and lookup of list
 * components by name or position, with the ZkError each refusal raises.
 */
#include "embedded_r.h"
#include "helpers.h"
#include "console.h"
#include "sexp.h"
#include "zkerror.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <thread>

TEST(Helpers, StopwatchMeasuresConsecutiveIntervals) {
  // etime(1) starts the stopwatch and reads 0. Each etime(0) gives the seconds since the previous
  // read, so the 30 ms sleep shows in the first read, and the second read, taken at once, is
  // smaller.
  EXPECT_EQ(etime(1), 0.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  double first = etime(0);
  EXPECT_GE(first, 0.025);
  EXPECT_LT(first, 5.0);
  double second = etime(0);  // restarted by the previous read
  EXPECT_LT(second, first);
}

TEST(Helpers, TimeNowPrintsCtimeText) {
  console_capture_begin();
  time_now();
  std::string out = console_capture_end();
  ASSERT_EQ(out.size(), 25u);  // "Www Mmm dd hh:mm:ss yyyy\n"
  EXPECT_EQ(out.back(), '\n');
  std::time_t t = std::time(nullptr);
  // Only the year, characters 20 to 23 of the ctime text, is compared, since the clock moves on
  // between the two calls.
  EXPECT_EQ(out.substr(20, 4), std::string(std::ctime(&t)).substr(20, 4));
}

TEST(Helpers, Sequences) {
  EXPECT_TRUE(seq0(0).empty());
  EXPECT_EQ(seq0(3), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(seq1(2, 4), (std::vector<int>{2, 3, 4}));
  EXPECT_TRUE(seq1(5, 4).empty());
  EXPECT_THROW(seq0(-1), ZkError);
}

TEST(Helpers, ImplodeAndSplit) {
  EXPECT_EQ(implode({}, ":"), "");
  EXPECT_EQ(implode({"a"}, ":"), "a");
  EXPECT_EQ(implode({"a", "b", "c"}, ":"), "a:b:c");
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"abc", {"abc"}},        {"", {""}},          {":", {"", ""}},
      {"a::b", {"a", "", "b"}}, {"a:b:", {"a", "b", ""}}, {"row:col", {"row", "col"}},
  };
  // Splitting keeps empty pieces: in each case n separators give n+1 pieces, so "" gives one empty
  // piece and ":" gives two.
  for (const auto& c : cases) EXPECT_EQ(str_split(c.text, ":"), c.pieces) << c.text;
  EXPECT_TRUE(is_call("y ~ x"));
  EXPECT_FALSE(is_call("row:col"));
}

TEST(Helpers, Str2dble) {
  const double mv = -1e-37;
  EXPECT_EQ(str2dble("2.5"), 2.5);
  // Any text left after the number, even a space, gives mv rather than a partial value. Leading
  // spaces are skipped, and the empty string reads as 0.
  EXPECT_EQ(str2dble("2.5 "), mv);
  EXPECT_EQ(str2dble("2.5a"), mv);
  EXPECT_EQ(str2dble("x1"), mv);
  EXPECT_EQ(str2dble(""), 0.0);
  EXPECT_EQ(str2dble("1e3"), 1000.0);
  EXPECT_EQ(str2dble("  7"), 7.0);
  EXPECT_TRUE(std::isinf(str2dble("inf")));
  EXPECT_TRUE(std::isinf(str2dble("infinity")));
  EXPECT_TRUE(std::isnan(str2dble("nan")));
}

TEST(Helpers, RadixDigits) {
  EXPECT_EQ(radix({1, 2, 6}, 0), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(radix({1, 2, 6}, 11), (std::vector<int>{1, 2, 1}));
  // 11 is written against the place values 6, 3 and 1 as 1·6 + 1·3 + 2·1, which gives the digits
  // 1, 1, 2.
  EXPECT_EQ(radix({1, 3, 6}, 11), (std::vector<int>{1, 1, 2}));
  EXPECT_EQ(radix({1}, 7), (std::vector<int>{7}));
  EXPECT_EQ(radix({}, 7), (std::vector<int>{7}));
}

TEST(Helpers, Exchange) {
  std::vector<int> v{0, 1, 2, 3};
  v_exchg(v, {0, 3});
  EXPECT_EQ(v, (std::vector<int>{3, 1, 2, 0}));
}

TEST(ListAccess, ElemByName) {
  SEXP l = r_eval("list(a = 1, b = 'x', a = 3)");
  EXPECT_EQ(REAL(elem(l, "a"))[0], 1.0);  // the first of two
  EXPECT_EQ(TYPEOF(elem(l, "b")), STRSXP);
  EXPECT_EQ(elem(l, "B"), R_NilValue);  // case-sensitive
  EXPECT_EQ(elem(l, "c"), R_NilValue);
  EXPECT_EQ(elem(r_eval("list()"), "a"), R_NilValue);
  EXPECT_EQ(elem(R_NilValue, "a"), R_NilValue);
}

TEST(ListAccess, Errors) {
  struct Case {
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"list(1, 2)", "A list without names was searched for its component \"a\"; its components must be named\n"},
      {"c(a = 1)", "elem: not a list (looking for a)\n"},
  };
  for (const auto& c : cases) {
    try {
      elem(r_eval(c.code), "a");
      ADD_FAILURE() << "no error for " << c.code;
    } catch (const ZkError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  SEXP l = r_eval("list(10, 20)");
  EXPECT_EQ(REAL(ielem(l, 1))[0], 20.0);
  EXPECT_THROW(ielem(l, 2), ZkError);
  EXPECT_THROW(ielem(l, -1), ZkError);
  EXPECT_THROW(ielem(r_eval("1:3"), 0), ZkError);
}
