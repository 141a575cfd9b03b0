// The strict wait shared by the services and the exit request.
#include "channel/strict_wait.h"

#include <pthread.h>

#include "channel/cancel_cleanup.h"
#include "messages/msgid_ranges.h"
#include "zul/channel.h"
#include "zul/messages.h"
#include "zul/services.h"

namespace zul::wait {
namespace {

// Replies that only a returning wait awaits. A strict waiter that reads one took it from a
// thread waiting beside it: it goes back to the daemon, to be delivered again, as the returning
// wait does with what is not its own.
bool belongs_to_returning_wait(int type) {
  switch (type) {
    case SSM_US_INFO_1:
    case SSM_US_INFO_2:
    case SSM_UDP_INFO:
    case SSM_US_INFO_3:
    case SSM_US_INFO_4:
    case SSM_VO_INFO:
      return true;
    default:
      return false;
  }
}

// Send, then wait and read until a message arrives that is not a returning wait's.
StrictReply exchange(const ssm::Outgoing& request, int subtype, int awaited_type) noexcept {
  StrictReply reply;
  if (const int sent = ssm::send(mp_cntl_pipe_out, request, subtype); sent != 0) {
    reply.stage = StrictStage::kSendFailed;
    reply.code = sent;
    return reply;
  }
  for (;;) {
    if (pm_cntl_pipe_select() != 1) {
      reply.stage = StrictStage::kWaitFailed;
      reply.code = -1;
      return reply;
    }
    char* data = nullptr;
    int length = 0, type = 0, subtype_read = 0, third = 0;
    const int r = pm_SSM_read(mp_cntl_pipe_in, &data, &length, &type, &subtype_read, &third);
    // After a failure midway through the payload the block is ours to free as well.
    reply.payload.reset(data);
    reply.code = r;
    reply.type = type;
    if (r != 0) {
      reply.stage = StrictStage::kReadFailed;
      return reply;
    }
    reply.length = length;
    if (type == awaited_type) {
      reply.stage = StrictStage::kReplied;
      return reply;
    }
    if (!belongs_to_returning_wait(type)) {
      reply.stage = StrictStage::kWrongType;
      return reply;
    }
    if (const int sent = ssm::send(mp_cntl_pipe_out, ssm::resend(type, data, length), subtype);
        sent != 0) {
      reply.stage = StrictStage::kReturnFailed;
      reply.code = sent;
      return reply;
    }
  }
}

void unlock_on_cancel(void*) {
  cancelled_here();
  zul_unlock();
}

}  // namespace

StrictReply strict_exchange(const ssm::Outgoing& request, int subtype, int awaited_type,
                            LibraryLock lock) noexcept {
  if (lock == LibraryLock::kNone) return exchange(request, subtype, awaited_type);
  zul_lock();
  // The send, the wait and the read are cancellation points. A cancelled thread must not take
  // the lock with it: the next request of any thread would wait for ever.
  StrictReply reply;
  pthread_cleanup_push(unlock_on_cancel, nullptr);
  reply = exchange(request, subtype, awaited_type);
  pthread_cleanup_pop(0);
  zul_unlock();
  return reply;
}

bool report_strict_failure(const StrictReply& reply) noexcept {
  switch (reply.stage) {
    case StrictStage::kReplied:
      return true;
    case StrictStage::kSendFailed:
    case StrictStage::kReturnFailed:
      _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgid::num("0031-674"), reply.code);
      return false;
    case StrictStage::kWaitFailed:
      return false;
    case StrictStage::kReadFailed:
    case StrictStage::kWrongType:
      _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgid::num("0031-687"), reply.code);
      return false;
  }
  return false;
}

}  // namespace zul::wait
