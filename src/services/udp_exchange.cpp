// UDP address exchange: hand the daemon this task's UDP values, and fetch those of an
// instance, returning every other message to the daemon until that instance's reply comes.
#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include "channel/payloads.h"
#include "channel/reply_text.h"
#include "channel/returning_wait.h"
#include "common/export.h"
#include "platform/clock.h"
#include "zul/channel.h"
#include "zul/messages.h"
#include "zul/services.h"
#include "zul/task.h"

namespace zul::services {
namespace {

// The request texts are sized for the daemon's 64-byte request buffers, NUL included.
constexpr size_t kUdpRequestMax = 64;

// A diagnostic switch: with UDP_SLEEP set, the request for instance 4 lets 15 seconds pass
// before it reads, so that replies for other instances pile up meanwhile.
constexpr int kSleepInstance = 4;
constexpr time_t kSleepSeconds = 15;

struct UdpWait {
  int instance;
};

void sleep_if_asked(void* context) {
  if (static_cast<UdpWait*>(context)->instance != kSleepInstance) return;
  if (getenv("UDP_SLEEP") == nullptr) return;
  sleep_full(timespec{kSleepSeconds, 0});
}

bool is_udp_reply(void* context, const wait::Message& m) {
  const int instance = static_cast<UdpWait*>(context)->instance;
  int named = 0;
  if (m.type == SSM_UDP_INFO && reply::first_field_key(m.payload, m.length, named)) {
    if (named == instance) return true;
    _sayDebug_noX(2, "_udp_info resending SSM message type %d for instance %d", m.type, named);
    return false;
  }
  // Another type, or an SSM_UDP_INFO that names no instance: nothing to match it with here.
  _sayDebug_noX(2, "_udp_info resending message type %d", m.type);
  return false;
}

}  // namespace
}  // namespace zul::services

using namespace zul;

ZUL_EXPORT int _udp_init(int first, const char* text, int last) {
  const ssm::Outgoing request = ssm::udp_init(first, text, last);
  // A text too long for the request buffer is refused whole rather than cut: the daemon would
  // pass a truncated address on to every other task.
  if (request.payload_size() > services::kUdpRequestMax) wait::end_unsent(EMSGSIZE);
  wait::send_or_end(request, mp_env[1]);
  return 0;
}

ZUL_EXPORT int _udp_info(int instance, int value, char** reply) {
  services::UdpWait context{instance};
  wait::ReturningWait how(mp_env[1], services::is_udp_reply, &context);
  how.after_send = services::sleep_if_asked;
  const wait::Received r =
      wait::returning_exchange(ssm::udp_info_request(instance, value), how);
  *reply = wait::text_copy(r.payload.get(), r.length);
  return 0;
}
