// The strict wait shared by the services and the exit request.
#include "channel/strict_wait.h"

#include <pthread.h>

#include "channel/cancel_cleanup.h"
#include "channel/reply_text.h"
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

// Replies that cancelled exchanges left in the pipe, oldest first. Changed only under the
// library lock (by an exchange, or by the cancellation handler of one, which still holds it).
constexpr int kOwedCapacity = 16;
constinit Awaited g_owed[kOwedCapacity]{};
constinit int g_owed_count = 0;

void owe(Awaited awaited) noexcept {
  if (g_owed_count < kOwedCapacity) g_owed[g_owed_count++] = awaited;
}

bool fits(const Awaited& a, int type, const char* payload, int length) noexcept {
  if (a.type != type) return false;
  if (a.code == kAnyCode) return true;
  int code = 0;
  return payload != nullptr &&
         reply::leading_int(payload, reply::text_end(payload, length), code) && code == a.code;
}

// True when the message is the reply of a cancelled exchange: it is no longer owed.
bool drop_if_owed(int type, const char* payload, int length) noexcept {
  for (int i = 0; i < g_owed_count; ++i) {
    if (!fits(g_owed[i], type, payload, length)) continue;
    for (int j = i + 1; j < g_owed_count; ++j) g_owed[j - 1] = g_owed[j];
    --g_owed_count;
    return true;
  }
  return false;
}

// The one span in which the exchanging thread may be cancelled: waiting, nothing taken yet.
int wait_cancellable(int cancel_state) noexcept {
  pthread_setcancelstate(cancel_state, nullptr);
  const int r = pm_cntl_pipe_select();
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  return r;
}

struct InFlight {
  Awaited awaited;
  LibraryLock lock;
};

// A thread cancelled in its wait: its reply is still to come.
void abandon_exchange(void* arg) {
  cancelled_here();
  const auto* in_flight = static_cast<const InFlight*>(arg);
  owe(in_flight->awaited);
  if (in_flight->lock == LibraryLock::kHold) zul_unlock();
}

// Send, then wait and read until a message arrives that is neither a returning wait's nor one
// that a cancelled exchange left. Called with cancellation disabled; cancel_state is the
// caller's, in force while it waits.
StrictReply exchange(const ssm::Outgoing& request, int subtype, Awaited awaited,
                     int cancel_state) noexcept {
  StrictReply reply;
  if (const int sent = ssm::send(mp_cntl_pipe_out, request, subtype); sent != 0) {
    reply.stage = StrictStage::kSendFailed;
    reply.code = sent;
    return reply;
  }
  for (;;) {
    if (wait_cancellable(cancel_state) != 1) {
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
    if (drop_if_owed(type, data, length)) continue;
    if (type == awaited.type) {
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

}  // namespace

StrictReply strict_exchange(const ssm::Outgoing& request, int subtype, Awaited awaited,
                            LibraryLock lock) noexcept {
  // The send and the read are cancellation points too. A thread cancelled in the send would
  // leave it unknown whether a reply is to come, and one cancelled in the read would leave a
  // message half taken: only the wait stays open to cancellation. A cancelled thread must not
  // take the lock with it either: the next request of any thread would wait for ever.
  int cancel_state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
  if (lock == LibraryLock::kHold) zul_lock();
  StrictReply reply;
  InFlight in_flight{awaited, lock};
  pthread_cleanup_push(abandon_exchange, &in_flight);
  reply = exchange(request, subtype, awaited, cancel_state);
  pthread_cleanup_pop(0);
  if (lock == LibraryLock::kHold) zul_unlock();
  pthread_setcancelstate(cancel_state, nullptr);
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
