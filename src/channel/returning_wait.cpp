// The returning wait shared by the information exchanges.
#include "channel/returning_wait.h"

#include <stdlib.h>
#include <string.h>

#include <utility>

#include "channel/reply_text.h"
#include "messages/msgid_ranges.h"
#include "zul/channel.h"
#include "zul/messages.h"

namespace zul::wait {
void end_unsent(int result) noexcept {
  _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgid::num("0031-674"), result);
  exit(1);
}

void send_or_end(const ssm::Outgoing& m, int subtype) noexcept {
  if (const int sent = ssm::send(mp_cntl_pipe_out, m, subtype); sent != 0) end_unsent(sent);
}

Received returning_exchange(const ssm::Outgoing& request, const ReturningWait& how) noexcept {
  send_or_end(request, how.subtype);
  if (how.after_send != nullptr) how.after_send(how.context);
  // Kept across reads: a read that fails before a header arrives reports the last type seen.
  int type = 0;
  for (;;) {
    if (pm_cntl_pipe_select() != 1) exit(1);
    char* data = nullptr;
    int length = 0, subtype = 0, third = 0;
    const int r = pm_SSM_read(mp_cntl_pipe_in, &data, &length, &type, &subtype, &third);
    MallocPtr<char> payload(data);
    if (how.after_read != nullptr) how.after_read(how.context);
    if (r != 0) {
      _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgid::num("0031-332"), type, r);
      exit(1);
    }
    const Message message{payload.get(), length, type};
    if (how.is_reply(how.context, message)) {
      Received reply;
      reply.payload = std::move(payload);
      reply.length = length;
      reply.type = type;
      return reply;
    }
    send_or_end(ssm::resend(type, message.payload, length), how.subtype);
  }
}

char* text_copy(const char* payload, int length) noexcept {
  const size_t n = payload == nullptr
                       ? 0
                       : static_cast<size_t>(reply::text_end(payload, length) - payload);
  auto* copy = static_cast<char*>(allocate(n + 1, ZUL_SITE));
  if (n > 0) memcpy(copy, payload, n);
  copy[n] = '\0';
  return copy;
}

char* bytes_copy(const char* payload, int length) noexcept {
  const size_t n = length > 0 && payload != nullptr ? static_cast<size_t>(length) : 0;
  // One byte at least, so an empty reply is a valid block and not a null the caller might take
  // for a failure.
  auto* copy = static_cast<char*>(allocate(n > 0 ? n : 1, ZUL_SITE));
  if (n > 0) memcpy(copy, payload, n);
  return copy;
}

}  // namespace zul::wait
