// The searched formulas (permuteL, permuteR) read against the analysis model
// (fixed, mixed). The search moves the searched terms' design rows with the
// allocation and keeps every other row on its plot; a request whose terms
// are placed so that this reads as another model than the one written is
// told before the set-up.
#ifndef ZK_SEARCHED_TERMS_H
#define ZK_SEARCHED_TERMS_H

#include "members.h"

// A searched term that is random, or that carries a variance model, is
// random only through a structure of the same name in mixed; without one it
// would be searched as fixed, its variance structure unused. Ends the call
// naming the term. `formula` is "permuteL" or "permuteR".
void require_random_in_mixed(const Formula& searched, const Formula& mixed, const char* formula);

// A fixed or mixed term that reads a factor the search moves but is not
// searched itself stays on the plots while that factor moves: the criterion
// is then not that of the model written. Warns, naming the term and
// permuteR, where such a term moves with the allocation. A factor of the
// swap formula never moves: units exchange only when they agree on it.
void warn_unsearched_terms(const Formula& fixed, const Formula& mixed, const Formula& permuteL,
                           const Formula& permuteR, const Formula& swap);

#endif
