#include "parseExpr.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <deque>

namespace {

// One element of the postfix sequence; type as in pTree.
struct Table {
  std::string str;
  int type;
};

// Parser state, shared by the tokeniser and the grammar.
char token = 0;                // current input character; 0 past the end
std::string text;              // text of the current token; empty at the end
int bp = -1;                   // position of `token`; -1 before the first character
std::deque<Table> symStk;      // postfix sequence of the current parse
int nesting = 0;               // open parentheses of the current parse

char char_at(const std::string& s, long i) {
  return (i >= 0 && static_cast<size_t>(i) < s.size()) ? s[static_cast<size_t>(i)] : 0;
}

// k = 0: step to the next character; k > 0: peek k places ahead; k < 0:
// reread the current one. Past the end every character reads as 0 and the
// position stops one past the last character.
char getToken(int k, const std::string& s) {
  if (k == 0) {
    if (static_cast<size_t>(bp + 1) <= s.size()) bp++;
    token = char_at(s, bp);
    return token;
  }
  if (k > 0) return char_at(s, static_cast<long>(bp) + k);
  token = char_at(s, bp);
  return token;
}

int chrpbrk(char ch, const std::string& set) { return ch != 0 && set.find(ch) != std::string::npos; }

bool is_letter(char ch) { return std::isalpha(static_cast<unsigned char>(ch)) != 0; }
bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

int isname(char ch) {
  return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == ':';
}
int isconst(char ch) { return is_digit(ch) || ch == '.'; }

// Known-structure calls that are read whole, brackets included, as one name.
int isConstructor() { return text == "vm" || text == "ide" || text == "lin" || text == "vrk"; }

// Reads a constructor call up to and including the first ")". At the end of
// the input the partial text stays in `text`; the grammar refuses it.
int bracket_state(const std::string& s) {
  static const std::string rbkt = ")";
  for (;;) {
    char ch = getToken(0, s);
    if (ch == 0) return -1;
    text += ch;
    if (chrpbrk(ch, rbkt)) return 1;
  }
}

// Reads the next token into `text`. On return `token` is the token's last
// character (0 at the end), so operators can be tested by `token`. Returns
// 0 for the end, -1 for an unclosed constructor call, 1 otherwise.
int gettext(const std::string& s) {
  static const std::string whiteSpace = " \t,";
  static const std::string ops = "+-*/";
  static const std::string end = " \t,+-*/)]}";
  static const std::string bkt = "([{";
  text.clear();
  getToken(0, s);
  while (chrpbrk(token, whiteSpace)) getToken(0, s);
  if (token == 0) return 0;
  text = token;
  const bool name = is_letter(token);
  if (chrpbrk(token, ops) || token == '(' || token == ')' || (!name && !is_digit(token))) return 1;

  auto stops = [&](char n) { return n == 0 || chrpbrk(n, end) || chrpbrk(n, bkt); };
  if (stops(getToken(1, s))) return 1;
  for (;;) {
    char ch = getToken(0, s);
    char n = getToken(1, s);
    if (name && chrpbrk(n, bkt)) {
      text += ch;
      return isConstructor() ? bracket_state(s) : 1;
    }
    if (stops(n)) {
      // The last character is taken without a class test.
      text += ch;
      return 1;
    }
    if (name ? isname(ch) : isconst(ch)) {
      text += ch;
      continue;
    }
    return 1;  // ch ends the token and is dropped
  }
}

int expression(const std::string& s);

int factor(const std::string& s) {
  if (text.empty()) return 0;
  const char c = text[0];
  if (is_letter(c)) {
    // A constructor call cut off by the end of the input.
    if (text.find('(') != std::string::npos && text.back() != ')') return 0;
    symStk.push_back({text, 4});
    gettext(s);
    return 1;
  }
  if (is_digit(c)) {
    symStk.push_back({text, 5});
    gettext(s);
    return 1;
  }
  if (text == "(") {
    if (nesting >= PARSE_MAX_NESTING) return 0;
    nesting++;
    gettext(s);
    int ok = expression(s);
    nesting--;
    if (!ok || text != ")") return 0;
    gettext(s);
    return 1;
  }
  return 0;
}

int term(const std::string& s) {
  if (!factor(s)) return 0;
  while (token == '*' || token == '/') {
    char op = token;
    gettext(s);
    if (!factor(s)) return 0;
    symStk.push_back(op == '*' ? Table{"*", 1} : Table{"/", 0});
  }
  return 1;
}

int expression(const std::string& s) {
  if (!term(s)) return 0;
  while (token == '+' || token == '-') {
    char op = token;
    gettext(s);
    if (!term(s)) return 0;
    symStk.push_back(op == '+' ? Table{"+", 2} : Table{"-", 3});
  }
  return 1;
}

// The postfix sequence of symStk as a tree, walked back into postfix order.
std::vector<std::string> postfix_of_stack() {
  std::vector<std::string> out;
  std::vector<pTree> trees;
  for (const Table& t : symStk) {
    pTree one;
    one.addNew(one.root, t.str, t.type);
    if (t.type < 4) {
      if (trees.size() < 2) return {};
      one.addTree(one.root, "R", trees.back());
      trees.pop_back();
      one.addTree(one.root, "L", trees.back());
      trees.pop_back();
    }
    trees.push_back(std::move(one));
  }
  if (trees.size() != 1) return {};
  trees.back().postfixOrd(trees.back().root, out);
  return out;
}

}  // namespace

std::vector<std::string> parseExpr(const std::string& s) {
  std::vector<std::string> out;
  symStk.clear();
  nesting = 0;
  bp = -1;
  token = 0;
  // Positions are ints.
  if (s.size() >= static_cast<size_t>(INT_MAX)) return out;
  gettext(s);
  const bool ok = expression(s) && token == 0 && text.empty();
  if (ok) out = postfix_of_stack();
  symStk.clear();
  text.clear();
  return out;
}

pTree& pTree::operator=(pTree&& o) noexcept {
  if (this != &o) {
    destructor(root);
    root = o.root;
    o.root = nullptr;
  }
  return *this;
}

int pTree::addNew(node*& link, const std::string& str, int type) {
  if (link) return 0;
  link = new node;
  link->str = str;
  link->type = type;
  return 1;
}

int pTree::addTree(node* link, const std::string& which, pTree& sub) {
  if (!link) return 0;
  if (which.size() != 1) return 1;
  node** child = which == "L" ? &link->left : which == "R" ? &link->right : which == "U" ? &link->mid : nullptr;
  if (!child) return 1;
  destructor(*child);
  *child = sub.root;
  sub.root = nullptr;
  return 1;
}

int pTree::postfixOrd(const node* link, std::vector<std::string>& out) const {
  // Node, right, left on a stack, reversed: left, right, node.
  std::vector<const node*> todo, order;
  if (link) todo.push_back(link);
  while (!todo.empty()) {
    const node* n = todo.back();
    todo.pop_back();
    order.push_back(n);
    if (n->left) todo.push_back(n->left);
    if (n->right) todo.push_back(n->right);
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) out.push_back((*it)->str);
  return static_cast<int>(order.size());
}

int pTree::prefixOrd(const node* link, std::vector<std::string>& out) const {
  std::vector<const node*> todo;
  int count = 0;
  if (link) todo.push_back(link);
  while (!todo.empty()) {
    const node* n = todo.back();
    todo.pop_back();
    out.push_back(n->str);
    count++;
    if (n->right) todo.push_back(n->right);
    if (n->left) todo.push_back(n->left);
  }
  return count;
}

int pTree::infixOrd(const node* link, std::vector<std::string>& out) const {
  std::vector<const node*> todo;
  int count = 0;
  if (link) todo.push_back(link);
  while (!todo.empty()) {
    const node* n = todo.back();
    todo.pop_back();
    if (n->type == 4 && std::find(out.begin(), out.end(), n->str) == out.end()) {
      out.push_back(n->str);
      count++;
    }
    if (n->right) todo.push_back(n->right);
    if (n->left) todo.push_back(n->left);
  }
  return count;
}

void pTree::destructor(node*& link) {
  std::vector<node*> todo;
  if (link) todo.push_back(link);
  link = nullptr;
  while (!todo.empty()) {
    node* n = todo.back();
    todo.pop_back();
    for (node* c : {n->left, n->mid, n->right})
      if (c) todo.push_back(c);
    delete n;
  }
}
