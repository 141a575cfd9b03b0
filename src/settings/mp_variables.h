// The environment pass reads some sixty MP_ variables one after the other. getenv compares each
// name with every entry of the environment, and a task's environment holds the user's whole
// one; here the MP_ entries are picked out once and each name is looked for among them alone.
// What a lookup finds is what getenv would find at that moment: the first entry of that name.
#pragma once

namespace zul::settings {

// Picks the MP_ entries out of the environment for the lookups that follow, until
// close_mp_variables. Not re-entrant; for the single thread that runs the pass.
void open_mp_variables() noexcept;
void close_mp_variables() noexcept;

// getenv(name), looked for among the entries picked out while they are open; otherwise (and for
// a name that does not begin with "MP_") getenv itself.
char* find_mp_variable(const char* name) noexcept;

// Every change of the environment the library makes calls this: the entries are picked out
// again before the next lookup.
void mp_variables_changed() noexcept;

}  // namespace zul::settings
