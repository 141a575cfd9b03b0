// The one way every engine starts a daemon: a child with one end of a socketpair as its
// standard input and output; the other end is the link.
#pragma once

#include <string>
#include <vector>

#include "engine.h"

namespace zul::launcher {

// Raises zul's own descriptor limit to the hard limit (each node's link and each of zul's
// streams costs one); every process the engines start gets the limit zul was given back.
void raise_descriptor_limit();
// In a child just forked to start a daemon's process: the signal state of a new program (an
// empty mask, SIGPIPE at its default) and a session of its own.
void start_fresh_in_child();

// Runs argv (found along PATH when argv[0] has no "/") in a process group of its own with the
// stream as its standard input and output; its standard error stays zul's. Nothing else of
// zul's is open in it: not zul's other links, nor what zul was handed open beyond its
// standard three (a descriptor an allocation's shell leaves open, say). false with the
// reason when it cannot be started; a command that cannot be executed ends with status 127 and
// says so on standard error, naming it as `what` ("the node daemon", "the remote shell").
bool spawn_with_stream(const char* what, const std::vector<std::string>& argv, EngineStart& out,
                       std::string& why);

// The same child without an exec: it is brought to the state an exec'd program starts in (an
// empty signal mask, SIGPIPE at its default, nothing open but the stream at 0 and 1 and zul's
// standard error at 2), named `name` in the process table, and ends with _exit(run()), so none
// of zul's exit handlers or stream buffers run or are written twice.
bool fork_with_stream(const char* name, int (*run)(), EngineStart& out, std::string& why);

}  // namespace zul::launcher
