// The strict wait: one request, one reply. The request goes out, the caller waits until the
// control pipe is readable, and exactly one message is read; that message is the reply or the
// exchange has failed. Nothing is handed back to the daemon: a message of the wrong type is
// dropped. Users: the output-mode query and the flush, the finalize request (all three with
// the library lock held from before the send until after the read, so their requests and
// replies never interleave), and the exit request (without the lock, which the exit handler
// has just forced free).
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
};

struct StrictReply {
  StrictStage stage = StrictStage::kSendFailed;
  int code = 0;  // the send's result (kSendFailed) or the read's result (otherwise)
  int type = 0;  // type of the message read; 0 when none was read
  int length = 0;
  MallocPtr<char> payload;  // the reply's payload, null when empty; freed with the reply
};

// Sends `request` with `subtype` on mp_cntl_pipe_out, waits until mp_cntl_pipe_in is readable
// and reads one message. With LibraryLock::kHold the library lock is held from before the
// send until the read has finished, and is free again on every outcome. Prints nothing except
// what pm_cntl_pipe_select prints: the caller reports.
StrictReply strict_exchange(const ssm::Outgoing& request, int subtype, int awaited_type,
                            LibraryLock lock) noexcept;

// The services' report of a failed strict exchange: "0031-674" with the send's result, or
// "0031-687" with the read's result (a failed wait has already been reported). Returns true
// when the reply arrived and nothing was printed.
bool report_strict_failure(const StrictReply& reply) noexcept;

}  // namespace zul::wait
