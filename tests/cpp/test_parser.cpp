#include "test_support.h"
#include "parseExpr.h"
#include "keyword_table.h"
#include "zkerror.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Tokens = std::vector<std::string>;

bool is_operator(const std::string& t) { return t == "+" || t == "-" || t == "*" || t == "/"; }

// A sequence a stack machine can evaluate: no operator short of operands,
// exactly one value left at the end.
bool valid_postfix(const Tokens& t) {
  long depth = 0;
  for (const auto& x : t) {
    if (x.empty()) return false;
    depth += is_operator(x) ? -1 : 1;
    if (depth < 1) return false;
  }
  return depth == 1;
}

std::string nested(int depth, const std::string& inner) {
  return std::string(static_cast<size_t>(depth), '(') + inner + std::string(static_cast<size_t>(depth), ')');
}

}  // namespace

TEST(SpecialFunctions, EveryKeywordHasItsKind) {
  const std::vector<std::pair<std::string, int>> table = {
      {"at", 2},   {"grp", 1},  {"lin", 1},   {"xpr", 1},   {"id", 0},   {"idv", 0},
      {"idh", 0},  {"cor", 0},  {"corv", 0},  {"corh", 0},  {"corg", 0}, {"corgv", 0},
      {"corgh", 0}, {"ar1", 0}, {"ar1v", 0},  {"ar1h", 0},  {"diag", 0}, {"us", 0},
      {"vm", 2},   {"vrk", 2},  {"tvrk", 2},  {"ide", 0}};
  EXPECT_EQ(sp.size(), table.size());
  for (const auto& [name, kind] : table) {
    ASSERT_EQ(sp.count(name), 1u) << name;
    EXPECT_EQ(sp.at(name), kind) << name;
    EXPECT_EQ(is_constructor(name), kind == 1 ? 1 : 0) << name;
  }
}

TEST(SpecialFunctions, NonKeywordsEndTheCallNamingThem) {
  // "own" has a variance model but is no keyword here; case matters; the
  // name is printed as given, never read as a format.
  for (std::string name : {"own", "", "GRP", "Id", "grp ", "xprs", "a%sb%n"}) {
    EXPECT_EQ(error_of([&] { is_constructor(name); }),
              "Out of range exception in is_constructor: " + name + "\n");
  }
}

TEST(Parser, PostfixOrderOfWellFormedText) {
  const std::vector<std::pair<std::string, Tokens>> cases = {
      // precedence and associativity
      {"u+v*w", {"u", "v", "w", "*", "+"}},
      {"u*v+w", {"u", "v", "*", "w", "+"}},
      {"(u+v)*w", {"u", "v", "+", "w", "*"}},
      {"u/v*w", {"u", "v", "/", "w", "*"}},
      {"u-v-w", {"u", "v", "-", "w", "-"}},
      {"u-(v-w)", {"u", "v", "w", "-", "-"}},
      {"u/v/w", {"u", "v", "/", "w", "/"}},
      {"u/(v/w)", {"u", "v", "w", "/", "/"}},
      {"a+b*c-d/e", {"a", "b", "c", "*", "+", "d", "e", "/", "-"}},
      {"((a))", {"a"}},
      {"(a+b)/(c-d)*e", {"a", "b", "+", "c", "d", "-", "/", "e", "*"}},
      // blanks: spaces, tabs and commas anywhere between tokens
      {"  u *\tv ", {"u", "v", "*"}},
      {",u,+,v,", {"u", "v", "+"}},
      {"( u - 1 ) / w", {"u", "1", "-", "w", "/"}},
      // numbers
      {"x", {"x"}},
      {"2", {"2"}},
      {"2*x", {"2", "x", "*"}},
      {"10*x", {"10", "x", "*"}},
      {"1.5*x", {"1.5", "x", "*"}},
      {"0.25+x", {"0.25", "x", "+"}},
      {"3.", {"3."}},
      {"1..2", {"1..2"}},
      {"1e+5", {"1e", "5", "+"}},  // the character before an operator is taken unchecked
      // names
      {"A:B*x.2", {"A:B", "x.2", "*"}},
      {"x1y2-z", {"x1y2", "z", "-"}},
      {"a$+b", {"a$", "b", "+"}},
      {"a\xff", {"a\xff"}},
      {"vm(id)*2", {"vm(id)", "2", "*"}},
      {"ide(x)+lin(a b)", {"ide(x)", "lin(a b)", "+"}},
      {"vrk(g)", {"vrk(g)"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseExpr(text), want) << "'" << text << "'";
}

TEST(Parser, MalformedTextGivesNoTokens) {
  const std::vector<std::string> cases = {
      "", "   ", ",\t,",                     // nothing to parse
      "a , b", "a b", "2 3",                 // operands without an operator
      "a+", "-a", "*", "a**b", "a+*b", "a-",  // operators without operands
      "(a", "a)", "()", "(", ")", "((a)", "(a))", "a+(b",
      "1e5", ".5", "x_1", "a$b",             // characters no name or number takes
      "log(x)", "vm(f(x))", "f(x)", "x[1]", "ab{c}", "[a]", "$",
      "vm(x", "vm(", "(vm(x)",               // a constructor call cut off by the end
      "\xc3\xa9", "a\xff" "b", "a+\x01", "a\n+\nb\n",
  };
  for (const auto& text : cases) EXPECT_TRUE(parseExpr(text).empty()) << "'" << text << "'";
}

TEST(Parser, AFailedParseLeavesNothingBehind) {
  EXPECT_TRUE(parseExpr("a*(b+").empty());
  EXPECT_EQ(parseExpr("z"), Tokens{"z"});
  EXPECT_TRUE(parseExpr("vm(x").empty());
  EXPECT_EQ(parseExpr("u-v"), (Tokens{"u", "v", "-"}));
  EXPECT_EQ(parseExpr("u-v"), (Tokens{"u", "v", "-"}));
}

// Nesting beyond the limit fails instead of overflowing the stack; a parse
// that failed that way leaves the next one unaffected.
TEST(Parser, DeepNestingFailsCleanly) {
  EXPECT_EQ(parseExpr(nested(PARSE_MAX_NESTING, "x")), Tokens{"x"});
  EXPECT_EQ(parseExpr(nested(PARSE_MAX_NESTING, "x-y") + "/z"), (Tokens{"x", "y", "-", "z", "/"}));
  EXPECT_TRUE(parseExpr(nested(PARSE_MAX_NESTING + 1, "x")).empty());
  EXPECT_TRUE(parseExpr(nested(200000, "x")).empty());
  EXPECT_TRUE(parseExpr(std::string(200000, '(')).empty());
  EXPECT_TRUE(parseExpr(std::string(200000, ')')).empty());
  EXPECT_EQ(parseExpr(nested(PARSE_MAX_NESTING, "x")), Tokens{"x"});
}

// A chain of operators makes a tree as deep as the chain is long.
TEST(Parser, LongChainsKeepTheirOrder) {
  const int n = 200000;
  std::string text = "x0";
  Tokens want = {"x0"};
  for (int i = 1; i < n; i++) {
    const std::string op = i % 2 ? "-" : "+";
    text += op + "x" + std::to_string(i);
    want.push_back("x" + std::to_string(i));
    want.push_back(op);
  }
  EXPECT_EQ(parseExpr(text), want);
}

namespace {

// Random expression trees printed as text, with the postfix order they must
// parse to: a check of precedence and associativity independent of the
// parser's own walk.
struct Generator {
  std::mt19937 rng{20240611};
  const std::vector<std::string> operands = {"x", "A:B", "x.2", "vm(id)", "u1", "2", "1.5", "10", "ide(q)"};
  const std::vector<std::string> blanks = {"", "", " ", ",", "\t", " , "};

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  std::string blank() { return blanks[static_cast<size_t>(pick(static_cast<int>(blanks.size())))]; }
  static int level(char op) { return op == '+' || op == '-' ? 1 : 2; }

  // Returns the text; appends the postfix order to `post`; `top` is the level
  // of the operator at the root (3 for an operand).
  std::string tree(int depth, Tokens& post, int& top) {
    if (depth == 0 || pick(3) == 0) {
      std::string o = operands[static_cast<size_t>(pick(static_cast<int>(operands.size())))];
      post.push_back(o);
      top = 3;
      return o;
    }
    const char op = "+-*/"[pick(4)];
    int lt = 0, rt = 0;
    std::string l = tree(depth - 1, post, lt);
    std::string r = tree(depth - 1, post, rt);
    post.push_back(std::string(1, op));
    // A left operand of a lower level, a right operand of the same or a lower
    // level, needs brackets; sometimes add them anyway.
    if (lt < level(op) || pick(5) == 0) l = "(" + blank() + l + blank() + ")";
    if (rt <= level(op) || pick(5) == 0) r = "(" + blank() + r + blank() + ")";
    top = level(op);
    return l + blank() + op + blank() + r;
  }
};

}  // namespace

TEST(Parser, RandomExpressionsParseToTheirTrees) {
  Generator g;
  for (int i = 0; i < 3000; i++) {
    Tokens want;
    int top = 0;
    const std::string text = g.blank() + g.tree(6, want, top) + g.blank();
    ASSERT_EQ(parseExpr(text), want) << "'" << text << "'";
  }
}

// Arbitrary text, and well-formed text with one character changed, never
// crashes or reads out of bounds (the sanitizer build checks), and whatever
// parses is a sequence a stack machine can evaluate.
TEST(Parser, ArbitraryTextIsRefusedOrEvaluable) {
  Generator g;
  std::mt19937 rng(7);
  const std::string alphabet = "ab1.:$_ \t,+-*/()[]{}vmidelrk\n\xff\xc3";
  auto any = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int parsed = 0;
  for (int i = 0; i < 20000; i++) {
    std::string text;
    const size_t len = any(24);
    for (size_t k = 0; k < len; k++) text += alphabet[any(alphabet.size())];
    const Tokens t = parseExpr(text);
    ASSERT_TRUE(t.empty() || valid_postfix(t)) << "'" << text << "'";
    parsed += !t.empty();
  }
  for (int i = 0; i < 5000; i++) {
    Tokens post;
    int top = 0;
    std::string text = g.tree(4, post, top);
    const size_t at = any(text.size() + 1);
    const std::string c(1, alphabet[any(alphabet.size())]);
    switch (any(3)) {
      case 0: text.insert(at, c); break;
      case 1: if (at < text.size()) text.erase(at, 1); break;
      default: if (at < text.size()) text.replace(at, 1, c);
    }
    const Tokens t = parseExpr(text);
    ASSERT_TRUE(t.empty() || valid_postfix(t)) << "'" << text << "'";
    parsed += !t.empty();
  }
  EXPECT_GT(parsed, 0);
}

TEST(ParseTree, LinksAndWalks) {
  using node = pTree::node;
  pTree t;
  EXPECT_EQ(t.addNew(t.root, "+", 2), 1);
  EXPECT_EQ(t.addNew(t.root, "-", 3), 0);  // occupied: left alone
  EXPECT_EQ(t.root->str, "+");

  pTree u, mul, v, w, extra;
  u.addNew(u.root, "u", 4);
  mul.addNew(mul.root, "*", 1);
  v.addNew(v.root, "v", 4);
  w.addNew(w.root, "u", 4);
  mul.addTree(mul.root, "L", v);
  mul.addTree(mul.root, "R", w);
  EXPECT_EQ(v.root, nullptr);  // moved into mul
  EXPECT_EQ(t.addTree(t.root, "L", u), 1);
  EXPECT_EQ(t.addTree(t.root, "R", mul), 1);

  extra.addNew(extra.root, "q", 4);
  node* before = t.root->left;
  EXPECT_EQ(t.addTree(t.root, "LR", extra), 1);  // longer selector: no change
  EXPECT_EQ(t.addTree(t.root, "X", extra), 1);   // unknown selector: no change
  EXPECT_EQ(t.root->left, before);
  EXPECT_NE(extra.root, nullptr);
  node* empty = nullptr;
  EXPECT_EQ(t.addTree(empty, "L", extra), 0);
  EXPECT_EQ(t.addTree(t.root, "U", extra), 1);
  EXPECT_EQ(t.root->mid->str, "q");

  Tokens post, pre, names = {"v"};
  EXPECT_EQ(t.postfixOrd(t.root, post), 5);
  EXPECT_EQ(post, (Tokens{"u", "v", "u", "*", "+"}));
  EXPECT_EQ(t.prefixOrd(t.root, pre), 5);
  EXPECT_EQ(pre, (Tokens{"+", "u", "*", "v", "u"}));
  EXPECT_EQ(t.infixOrd(t.root, names), 1);
  EXPECT_EQ(names, (Tokens{"v", "u"}));

  // Replacing a child releases the old one (the leak check sees it).
  pTree r;
  r.addNew(r.root, "r", 4);
  t.addTree(t.root, "R", r);
  post.clear();
  t.postfixOrd(t.root, post);
  EXPECT_EQ(post, (Tokens{"u", "r", "+"}));
  t.destructor(t.root);
  EXPECT_EQ(t.root, nullptr);
}
