#include "rread.h"

#include "embedded_r.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

// A long vector, here a compact sequence that R never allocates, has a length
// R's LENGTH refuses with an R error; the reader gives it, or refuses it as
// an int with the engine's own message.
TEST(RRead, LengthsOfLongVectorsAndOfObjectsThatAreNoVectors) {
  SEXP longseq = r_eval("1:2^31");
  EXPECT_EQ(r_length(longseq), static_cast<R_xlen_t>(1) << 31);
  EXPECT_EQ(error_of([&] { r_int_length(longseq, "Component \"Lvls\""); }),
            "Component \"Lvls\" has 2147483648 elements, too many\n");
  EXPECT_EQ(r_int_length(r_eval("1:(2^31 - 1)"), "x"), INT_MAX);
  EXPECT_EQ(r_length(r_eval("sum")), 1);
  EXPECT_EQ(r_length(R_NilValue), 0);
  EXPECT_EQ(r_length(r_eval("list(1, 'a', NULL)")), 3);
}

TEST(RRead, StringsOfDeferredVectors) {
  // as.character of a sequence makes its strings only when they are read.
  EXPECT_EQ(r_strings(r_eval("as.character(8:11)")), (std::vector<std::string>{"8", "9", "10", "11"}));
  EXPECT_EQ(r_strings(r_eval("c('a', NA)")), (std::vector<std::string>{"a", "NA"}));
  EXPECT_TRUE(r_string_elt(r_eval("c('a', NA)"), 1).na);
  // An element of a compact vector of 2^31 texts, converted alone, keeps its
  // text after R has collected the subset that held it.
  const RText e = r_string_elt(r_eval("as.character(seq_len(2^31))"), 2147483647);
  r_eval("invisible(gc()); invisible(lapply(1:1000, function(i) paste('x', i)))");
  EXPECT_FALSE(e.na);
  EXPECT_EQ(e.text, "2147483648");
}

// Numbers as R's coercion reads them, but without its warning: what it would
// turn into NA with a warning ends the call instead.
TEST(RRead, NumbersWithoutRsCoercion) {
  const struct {
    const char* value;
    double number;  // NAN: missing
    int integer;
  } fine[] = {
      {"TRUE", 1, 1},      {"NA", NAN, NA_INTEGER},         {"7L", 7, 7},          {"NA_integer_", NAN, NA_INTEGER},
      {"-2.9", -2.9, -2},  {"NA_real_", NAN, NA_INTEGER},   {"' 12 '", 12, 12},    {"'1e3'", 1000, 1000},
      {"'-4.5'", -4.5, -4}, {"NA_character_", NAN, NA_INTEGER}, {"''", NAN, NA_INTEGER}, {"'NA'", NAN, NA_INTEGER},
      {"2147483647", 2147483647.0, INT_MAX}, {"8:10", 8, 8},
  };
  for (const auto& f : fine) {
    SEXP x = r_eval(f.value);
    const double v = r_number(x, 0, "x");
    if (std::isnan(f.number))
      EXPECT_TRUE(R_IsNA(v) || std::isnan(v)) << f.value;
    else
      EXPECT_EQ(v, f.number) << f.value;
    EXPECT_EQ(r_integer(x, 0, "x"), f.integer) << f.value;
  }
  const struct {
    const char* value;
    const char* message;
  } bad[] = {
      {"'a'", "Component \"size\" is not a number\n"},
      {"'12a'", "Component \"size\" is not a number\n"},
      {"list(1)", "Component \"size\" is not a number\n"},
      {"sum", "Component \"size\" is not a number\n"},
      {"2147483648", "Component \"size\" is out of the integer range\n"},
      {"-2147483648", "Component \"size\" is out of the integer range\n"},
      {"'Inf'", "Component \"size\" is out of the integer range\n"},
      {"numeric(0)", "Component \"size\" has no element 1\n"},
  };
  r_eval("options(warn = 2)");
  for (const auto& b : bad)
    EXPECT_EQ(error_of([&] { r_integer(r_eval(b.value), 0, "Component \"size\""); }), b.message) << b.value;
  r_eval("options(warn = 0)");
  // Element by element, a compact sequence is read without being expanded.
  EXPECT_EQ(r_integer(r_eval("1:2^31"), 5, "x"), 6);
}
