// The daemon's start when it is to connect back to zul (see connect.cpp).
#pragma once

namespace zul::zuld {

// With ZUL_CONNECT in the environment: connects to zul there, gives and checks the proof keyed
// with ZUL_JOB_SECRET, and puts the socket on descriptors 0 and 1. Both variables are removed
// from the environment either way. Without it: nothing to do. false, said on standard error,
// when the connection or a proof fails.
bool connect_back_if_asked();

// Once the daemon has closed its link: waits a few seconds at most for the relay that seals it
// to pass the last frames on and end.
void wait_for_link_relay();

}  // namespace zul::zuld
