// The daemon's side of the strict requests a task makes (flush, output-mode query, finalize,
// exit), played by the scripted peer for runs that make many of them: every request read is
// checked byte for byte and answered, until the exit request has had its answer.
#pragma once

#include <functional>

#include <gtest/gtest.h>

#include "peer.h"

namespace zul::test {

struct AnsweredRequests {
  long long flushes = 0;
  long long queries = 0;  // each answered with its number, from 0, as the mode
  long long finalizes = 0;
  long long exits = 0;
};

struct AnswerOptions {
  // Called before each answer goes out: a place for delays.
  std::function<void()> before_answer;
  // Sends every n-th answer a byte at a time; 0 never.
  int dribble_every = 0;
  // Also answer the exit request (else stop when it arrives, unanswered).
  bool answer_exit = true;
};

// Answers until the exit request arrives (and, with answer_exit, has its answer). Fails on
// any frame that is no strict request of the task, and when nothing comes for the peer's
// time-out.
::testing::AssertionResult answer_requests(Peer& p, AnsweredRequests& counts,
                                           const AnswerOptions& how = {});

}  // namespace zul::test
