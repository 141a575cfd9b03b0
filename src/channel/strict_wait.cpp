// The strict wait shared by the services and the exit request.
#include "channel/strict_wait.h"

#include "messages/msgid_ranges.h"
#include "zul/channel.h"
#include "zul/messages.h"
#include "zul/services.h"

namespace zul::wait {
namespace {

// Holds the library lock for a scope, or does nothing.
class OptionalLibraryLock {
 public:
  explicit OptionalLibraryLock(LibraryLock mode) noexcept : held_(mode == LibraryLock::kHold) {
    if (held_) zul_lock();
  }
  ~OptionalLibraryLock() { release(); }
  void release() noexcept {
    if (held_) zul_unlock();
    held_ = false;
  }
  OptionalLibraryLock(const OptionalLibraryLock&) = delete;
  OptionalLibraryLock& operator=(const OptionalLibraryLock&) = delete;

 private:
  bool held_;
};

}  // namespace

StrictReply strict_exchange(const ssm::Outgoing& request, int subtype, int awaited_type,
                            LibraryLock lock) noexcept {
  StrictReply reply;
  OptionalLibraryLock held(lock);
  if (const int sent = ssm::send(mp_cntl_pipe_out, request, subtype); sent != 0) {
    reply.stage = StrictStage::kSendFailed;
    reply.code = sent;
    return reply;
  }
  if (pm_cntl_pipe_select() != 1) {
    reply.stage = StrictStage::kWaitFailed;
    reply.code = -1;
    return reply;
  }
  char* data = nullptr;
  int length = 0, type = 0, subtype_read = 0, third = 0;
  const int r = pm_SSM_read(mp_cntl_pipe_in, &data, &length, &type, &subtype_read, &third);
  held.release();
  // After a failure midway through the payload the block is ours to free as well.
  reply.payload.reset(data);
  reply.code = r;
  reply.type = type;
  if (r != 0) {
    reply.stage = StrictStage::kReadFailed;
    return reply;
  }
  reply.length = length;
  reply.stage = type == awaited_type ? StrictStage::kReplied : StrictStage::kWrongType;
  return reply;
}

bool report_strict_failure(const StrictReply& reply) noexcept {
  switch (reply.stage) {
    case StrictStage::kReplied:
      return true;
    case StrictStage::kSendFailed:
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
