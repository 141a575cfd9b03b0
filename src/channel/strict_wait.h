// The strict wait: one request, one reply. The request goes out, the caller waits until the
// control pipe is readable, and one message is read; that message is the reply or the exchange
// has failed, and a message of the wrong type is dropped. The one exception are the replies
// that only a returning wait awaits (types 88, 89, 94, 96, 97 and 100): a thread waiting beside
// this one is owed them, so they go back to the daemon as SSM_RESEND, as the returning wait
// hands back what is not its own, and the wait goes on.
//
// Users: the output-mode query and the flush, the finalize request (all three with the library
// lock held from before the send until after the read, so their requests and replies never
// interleave), and the exit request (without the lock, which the exit handler has just forced
// free).
#pragma once

#include "channel/payloads.h"
#include "platform/alloc.h"

namespace zul::wait {

enum class LibraryLock { kHold, kNone };

enum class StrictStage {
  kReplied,     // a message of the awaited type was read
  kSendFailed,  // pm_SSM_write failed; code holds its result
  kWaitFailed,  // pm_cntl_pipe_select failed (it has printed "0031-681")
  kReadFailed,  // pm_SSM_read failed; code holds its result
  kWrongType,   // a message of another type was read (code 0) and dropped
  kReturnFailed,  // a returning wait's reply could not be handed back; code holds the result
};

struct StrictReply {
  StrictStage stage = StrictStage::kSendFailed;
  int code = 0;  // the send's result (kSendFailed) or the read's result (otherwise)
  int type = 0;  // type of the message read; 0 when none was read
  int length = 0;
  MallocPtr<char> payload;  // the reply's payload, null when empty; freed with the reply
};

// The reply an exchange awaits: its type and the number its text begins with (kAnyCode: any
// payload). Only used to know a reply that a cancelled exchange left behind.
inline constexpr int kAnyCode = -2147483647 - 1;
struct Awaited {
  int type;
  int code;
};

// Sends `request` with `subtype` on mp_cntl_pipe_out, waits until mp_cntl_pipe_in is readable
// and reads one message (more when it hands messages back). With LibraryLock::kHold the
// library lock is held from before the send until the read has finished, and is free again on
// every outcome, cancellation of the calling thread included. The caller of LibraryLock::kNone
// holds the lock itself. Prints nothing except what pm_cntl_pipe_select prints: the caller
// reports.
//
// The calling thread can be cancelled only while it waits for the reply, where nothing of the
// pipe has been taken; the reply is then owed to nobody, and the next exchange that reads it
// drops it (it is known by its type and leading number) and reads on for its own.
StrictReply strict_exchange(const ssm::Outgoing& request, int subtype, Awaited awaited,
                            LibraryLock lock) noexcept;

// The services' report of a failed strict exchange: "0031-674" with the send's result (of the
// request or of a message handed back), or
// "0031-687" with the read's result (a failed wait has already been reported). Returns true
// when the reply arrived and nothing was printed.
bool report_strict_failure(const StrictReply& reply) noexcept;

}  // namespace zul::wait
