// Warnings of one call. A request the engine answers, but perhaps not as the
// user meant (an option it does not know, a term left on the plots while the
// factor it involves moves), is told by an R warning. R's warning may become
// an error (options(warn = 2)) and jump over every C++ frame, and it must
// never run on a worker thread: the engine only collects the texts here, on
// R's thread, and the .Call boundary issues them once the call's C++ objects
// are gone.
#ifndef ZK_ZKWARNING_H
#define ZK_ZKWARNING_H

#include <string>
#include <vector>

// printf-style: appends one warning of the running call. R's thread only;
// text that comes from the user must be an argument, never the format.
void zk_warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The warnings collected so far, in order; the collection is left empty.
std::vector<std::string> zk_take_warnings();

// Drops what an earlier call left (one that failed, or whose warnings were
// cut short by one turned into an error).
void zk_clear_warnings();

// Removes and copies the oldest warning into buf (its text cut to size);
// false when none is left. The boundary issues warnings through it so that
// no C++ object with a destructor is alive when R's warning may jump.
bool zk_pop_warning(char* buf, size_t size);

#endif
