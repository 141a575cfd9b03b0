// Adapter and device information exchanges: the four forms of adapter information, and device
// data deposited with the daemon and fetched by handle. The library hands the replies on
// without interpreting them; the caller frees them.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>

#include "channel/payloads.h"
#include "channel/reply_text.h"
#include "channel/returning_wait.h"
#include "common/export.h"
#include "platform/alloc.h"
#include "zul/channel.h"
#include "zul/messages.h"
#include "zul/platform.h"
#include "zul/services.h"
#include "zul/task.h"

namespace zul::services {
namespace {

// --- adapter information -------------------------------------------------------------------

enum class Form { kText, kRaw };

struct Selector {
  int type;  // of the request and of the awaited reply
  Form form;
};

constexpr Selector kSelectors[] = {
    {SSM_US_INFO_1, Form::kText},
    {SSM_US_INFO_2, Form::kText},
    {SSM_US_INFO_3, Form::kRaw},
    {SSM_US_INFO_4, Form::kRaw},
};

// The time-stamp buffer of the timing lines; formTime writes 22 characters.
constexpr int kStampSize = 25;

void timing_line(const char* what) {
  char stamp[kStampSize];
  fprintf(stderr, "%s: %s\n", formTime(stamp, kStampSize), what);
  fflush(stderr);
}

struct UsWait {
  Selector selector;
  int task;
  bool timing;       // MP_S_US_INFO_TIMES
  bool global_data;  // MP_S_GLOBAL_DATA
};

void us_after_read(void* context) {
  if (static_cast<UsWait*>(context)->timing) timing_line("_us_info() received response from ZUL");
}

bool is_us_reply(void* context, const wait::Message& m) {
  const auto* w = static_cast<UsWait*>(context);
  if (w->selector.form == Form::kText && w->global_data) {
    MallocPtr<char> text(wait::text_copy(m.payload, m.length));
    const int text_length = static_cast<int>(strlen(text.get()));
    _sayDebug_noX(2, "_us_info after SSM_read, SSM_read_buf: %s, length: %d ; locbuf: %s, length: %d",
                  text.get(), m.length, text.get(), text_length);
  }
  if (m.type == w->selector.type) return true;
  _sayDebug_noX(2, "_us_info resending message type %d", m.type);
  return false;
}

// The task number the adapter requests carry: MP_CHILD, as the daemon set it. A task whose
// MP_CHILD is gone or garbled still has its number from start-up.
int task_from_environment() {
  const char* child = getenv("MP_CHILD");
  int task = 0;
  if (child != nullptr && reply::leading_int(child, child + strlen(child), task)) return task;
  return mp_env[1];
}

// --- device information --------------------------------------------------------------------

struct DevWait {
  int handle;
};

bool is_dev_reply(void* context, const wait::Message& m) {
  const int handle = static_cast<DevWait*>(context)->handle;
  _sayDebug_noX(2, "_vo_dev_info: message type read %d", m.type);
  bool matched = false;
  if (m.type == SSM_VO_INFO) {
    MallocPtr<char> text(wait::text_copy(m.payload, m.length));
    _sayDebug_noX(2, "_vo_dev_info SSM_VO_INFO rec'd, SSM_read_buf: %s", text.get());
    int named = 0;
    if (reply::first_field_key(m.payload, m.length, named)) {
      _sayDebug_noX(2, "_vo_dev_info SSM_VO_INFO rec'd, handle: %d, rec_handle %d", handle, named);
      matched = named == handle;
      if (!matched) {
        _sayDebug_noX(2, "_vo_dev_info resending SSM message type %d for instance %d", m.type,
                      handle);
      }
    } else {
      // No handle to compare: returned like any other message.
      _sayDebug_noX(2, "_vo_dev_info resending message type %d", m.type);
    }
  } else {
    _sayDebug_noX(2, "_vo_dev_info: did not receive expected VO INFO;  message type read %d",
                  m.type);
    _sayDebug_noX(2, "_vo_dev_info resending message type %d", m.type);
  }
  if (!matched) _sayDebug_noX(2, "_vo_dev_info about to do ressend at bottom");
  return matched;
}

}  // namespace
}  // namespace zul::services

using namespace zul;

ZUL_EXPORT int _us_info(int selector, char** reply) {
  // A request of an undefined type would only puzzle the daemon: nothing is sent.
  if (selector < 1 || selector > static_cast<int>(std::size(services::kSelectors))) {
    wait::end_unsent(EINVAL);
  }
  services::UsWait context{services::kSelectors[selector - 1], services::task_from_environment(),
                           getenv("MP_S_US_INFO_TIMES") != nullptr,
                           getenv("MP_S_GLOBAL_DATA") != nullptr};
  if (context.timing) services::timing_line("_us_info sending request to ZUL");
  wait::ReturningWait how(context.task, services::is_us_reply, &context);
  how.after_read = services::us_after_read;
  const wait::Received r = wait::returning_exchange(ssm::us_info_request(selector), how);
  if (context.selector.form == services::Form::kRaw) {
    *reply = wait::bytes_copy(r.payload.get(), r.length);
    return 0;
  }
  *reply = wait::text_copy(r.payload.get(), r.length);
  if (context.global_data) _sayDebug_noX(2, "Global Data for task %d: %s", context.task, *reply);
  return 0;
}

ZUL_EXPORT int _us_info_binary(int selector, char** reply) {
  if (selector != 1 && selector != 2) wait::end_unsent(EINVAL);
  return _us_info(selector + 2, reply);
}

ZUL_EXPORT int _vo_dev_init(int handle, const void* data, int length) {
  _sayDebug_noX(2, "_vo_dev_init: handle: %d, data length passed %d", handle, length);
  // A negative length, or data missing behind a positive one, is refused by the encoder.
  wait::send_or_end(ssm::dev_init(handle, data, length), mp_env[1]);
  return 0;
}

ZUL_EXPORT int _vo_dev_info(int handle, int value, char** reply) {
  services::DevWait context{handle};
  const wait::Received r = wait::returning_exchange(
      ssm::dev_info_request(handle, value),
      wait::ReturningWait(mp_env[1], services::is_dev_reply, &context));
  *reply = wait::bytes_copy(r.payload.get(), r.length);
  return 0;
}
