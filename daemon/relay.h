// Carrying other nodes in a large job's tree: their daemons started from here and their links
// relayed to zul (relay.cpp, link_protocol.h's kRouted).
#pragma once

#include <string>

#include "daemon.h"
#include "hello.h"
#include "watcher.h"

namespace zul::zuld {

// The nodes the hello names for this daemon to carry, if any.
bool configure_relay(Daemon& d, const link::Hello& h, std::string& why);
// Starts carried nodes' daemons while fewer than the hello's count are starting (started and
// no hello back yet).
void start_carried(Daemon& d);
// A frame from zul for a carried node (kRouted), and zul giving one up (kRoutedDrop).
void on_routed(Daemon& d, const Frame& f);
void on_routed_drop(Daemon& d, int node);
// The loop's part: what the carried nodes' links wait for, and one of them being ready.
void watch_carried(Daemon& d, Watcher& watcher, int source);
void on_carried_ready(Daemon& d, void* what, int fd, short events);
// Every carried node's link has ended (true when there are none).
bool carried_done(const Daemon& d);
// The relay ends without zul: every remote shell it started is killed.
void end_carried_all(Daemon& d);

}  // namespace zul::zuld
