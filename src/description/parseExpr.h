// Parser of the arithmetic text of an xpr() term: names, numbers, the
// operators + - * / and parentheses; no unary minus, no function calls.
// A name may also be a known-structure call written whole, such as 'vm(x)'.
//
// parseExpr returns the token texts in postfix order, ready for evaluation
// on a stack, or an empty vector when the text does not parse; it raises no
// error, so the caller decides what an unparsable expression means. The
// parser keeps its state in process-wide objects: R's thread only, not
// reentrant.
#ifndef ZK_PARSEEXPR_H
#define ZK_PARSEEXPR_H

#include <string>
#include <vector>

std::vector<std::string> parseExpr(const std::string& s);

// Deepest nesting of parentheses accepted; deeper text fails to parse rather
// than exhausting the stack of the recursive grammar.
const int PARSE_MAX_NESTING = 256;

// Expression tree. Node types: 0 "/", 1 "*", 2 "+", 3 "-", 4 name, 5 number.
// A tree owns its nodes; a subtree attached with addTree moves into it.
// Walks and release are iterative, so a long chain such as 'a-b-c-...' (a
// tree as deep as it has operators) cannot overflow the stack.
class pTree {
public:
  struct node {
    std::string str;
    int type = 0;
    node* left = nullptr;
    node* mid = nullptr;
    node* right = nullptr;
  };

  node* root = nullptr;

  pTree() = default;
  pTree(const pTree&) = delete;
  pTree& operator=(const pTree&) = delete;
  pTree(pTree&& o) noexcept : root(o.root) { o.root = nullptr; }
  pTree& operator=(pTree&& o) noexcept;
  ~pTree() { destructor(root); }

  // A childless node at an empty link (1); an occupied link is left alone (0).
  int addNew(node*& link, const std::string& str, int type);
  // Hangs sub's tree under the node at `link`: "L" left, "R" right, "U" mid;
  // a child it replaces is released. Other selectors change nothing. 0 only
  // for an empty link.
  int addTree(node* link, const std::string& which, pTree& sub);
  // Each appends to out and returns the number of texts appended.
  int postfixOrd(const node* link, std::vector<std::string>& out) const;  // left, right, node
  int prefixOrd(const node* link, std::vector<std::string>& out) const;   // node, left, right
  int infixOrd(const node* link, std::vector<std::string>& out) const;    // distinct names
  // Releases the subtree at `link` and empties the link.
  void destructor(node*& link);
};

#endif
