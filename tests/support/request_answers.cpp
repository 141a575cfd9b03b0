/*
 * Plays the daemon for a task that makes strict requests: each pass of the loop reads one frame,
 * matches its type and exact payload, counts it, checks the sender fields and sends the matching
 * answer. The exit request ends the loop, and any read, match or send failure ends it early. The
 * counters belong to the caller and are added to, not reset.
 */
#include "request_answers.h"

#include <string>

#include "zul/channel.h"

namespace zul::test {

using namespace std::string_literals;

::testing::AssertionResult answer_requests(Peer& p, AnsweredRequests& counts,
                                           const AnswerOptions& how) {
  const int task = p.options().task;
  long long answered = 0;
  for (;;) {
    Frame f;
    if (auto r = p.read_frame(f); !r) return r;
    std::string reply;
    int reply_type = SSM_CONTROL;
    if (f.type == SSM_CONTROL && f.payload == "3\0"s) {
      reply = "5\0"s;
      ++counts.flushes;
    } else if (f.type == SSM_CONTROL && f.payload == "12\n1\0"s) {
      // The old count goes out, so a fresh counter answers "13\n0", then "13\n1", each with a
      // closing NUL.
      reply = "13\n" + std::to_string(counts.queries++) + '\0';
    } else if (f.type == SSM_FINALIZE_REQ && f.payload.empty()) {
      reply_type = SSM_FINALIZE_REPLY;
      ++counts.finalizes;
    } else if (f.type == SSM_EXIT_REQ && f.payload == "0\0"s) {
      reply = "0\0"s;
      ++counts.exits;
    } else {
      return ::testing::AssertionFailure()
             << "not a strict request: type " << f.type << " payload of " << f.payload.size()
             << " bytes after " << answered << " answers";
    }
    if (f.subtype != task || f.third != SSM_THIRD_REQUEST) {
      return ::testing::AssertionFailure() << "request with subtype " << f.subtype
                                           << " and third field " << f.third;
    }
    // The unanswered exit is already counted, but before_answer isn't called for it.
    if (f.type == SSM_EXIT_REQ && !how.answer_exit) return ::testing::AssertionSuccess();
    if (how.before_answer) how.before_answer();
    ++answered;
    // With dribble_every 3, answers 3, 6 and 9 are dribbled.
    const bool dribble = how.dribble_every > 0 && answered % how.dribble_every == 0;
    const std::string bytes = encode_frame(reply_type, 0, SSM_THIRD_REQUEST, reply);
    if (auto r = dribble ? p.send_dribbled(bytes, Millis(0)) : p.send_raw(bytes); !r) return r;
    if (f.type == SSM_EXIT_REQ) return ::testing::AssertionSuccess();
  }
}

}  // namespace zul::test
