// The returning wait: a request, then messages read one at a time until the awaited reply
// turns up. Every other message (another type, or the awaited type for another instance or
// handle) goes straight back to the daemon as SSM_RESEND, its type byte in front of its
// payload, so that the daemon can deliver it again, perhaps to the thread that waits for it.
// No lock is held: several threads may wait at once, each for its own reply, and whatever one
// of them reads for another goes back. pm_SSM_read keeps each message whole.
//
// Used by the UDP information exchange and the adapter and device information exchanges. The
// exchanges never return an error: a failed send, wait or read ends the process.
#pragma once

#include "channel/payloads.h"
#include "platform/alloc.h"

namespace zul::wait {

// A message as read: payload (null when empty), payload length, type.
struct Message {
  const char* payload;
  int length;
  int type;
};

// How one exchange waits. The hooks are plain functions with the caller's context, so the
// loop itself exists once for every service.
struct ReturningWait {
  using IsReply = bool (*)(void* context, const Message& message);
  ReturningWait(int subtype_, IsReply is_reply_, void* context_) noexcept
      : subtype(subtype_), is_reply(is_reply_), context(context_) {}

  // Subtype of the request and of every SSM_RESEND.
  int subtype;
  // Decides whether a message read is the awaited reply; may write the service's debug lines.
  IsReply is_reply;
  void* context;
  // Optional: called once after the request went out, before the first wait.
  void (*after_send)(void* context) = nullptr;
  // Optional: called after every read, whatever its result.
  void (*after_read)(void* context) = nullptr;
};

// The awaited reply, owned by the caller.
struct Received {
  MallocPtr<char> payload;  // null when the reply is empty
  int length = 0;
  int type = 0;
};

// Sends request, then waits, reads and returns messages until how.is_reply accepts one.
// Failures end the process with exit(1): a failed send of the request or of a returned message
// after "0031-674" with the send's result; a failed wait after the "0031-681" of
// pm_cntl_pipe_select; a failed read after "0031-332" with the type field (that of the last
// header read, 0 before the first) and the read's result.
Received returning_exchange(const ssm::Outgoing& request, const ReturningWait& how) noexcept;

// The exchanges' one-way send: m goes out on mp_cntl_pipe_out, or the process ends through
// end_unsent with the send's result.
void send_or_end(const ssm::Outgoing& m, int subtype) noexcept;

// Ends the process with exit(1) after "0031-674" with `result`: a message of an exchange could
// not be sent (or, with an errno value of the caller's, was refused before sending).
[[noreturn]] void end_unsent(int result) noexcept;

// A new NUL-terminated copy of the text in a payload: its bytes up to the first NUL or the
// payload's end. Never null (running out of memory ends the process).
char* text_copy(const char* payload, int length) noexcept;

// A new copy of length payload bytes, no terminator added; never null, even for 0 bytes.
char* bytes_copy(const char* payload, int length) noexcept;

}  // namespace zul::wait
