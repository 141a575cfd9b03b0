// The node daemon as a function: what the zuld program runs, and what zul runs in a forked
// child for a node on its own machine, sparing the exec. The caller has set up the state a
// freshly started zuld has: the link on descriptors 0 and 1, its standard error on 2 and
// nothing else open, an empty signal mask, SIGPIPE at its default, a process group of its own.
#pragma once

namespace zul::zuld {

// Runs the daemon until its job is over; returns its exit status. The link's loss ends the
// process from inside.
int daemon_main();

}  // namespace zul::zuld
