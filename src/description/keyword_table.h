// The functions a formula may apply to a factor, each with its kind:
// 1 for the term functions (grp, lin, xpr), 0 or 2 for the variance-model
// and known-structure keywords. Only "is it a term function" is ever asked.
#ifndef ZK_KEYWORD_TABLE_H
#define ZK_KEYWORD_TABLE_H

#include <map>
#include <string>

// Keyword -> kind; filled when the library is loaded, never written after.
extern const std::map<std::string, int> sp;

// 1 for a term function, 0 for any other keyword of `sp`; a name that is no
// keyword (case matters) ends the call.
int is_constructor(const std::string& name);

// Whether name is a keyword of `sp`; and all of them, for a message.
bool is_keyword(const std::string& name);
std::string keyword_names();

#endif
