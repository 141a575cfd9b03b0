// Output mode and flush: setting and querying the job's standard-output mode, and flushing
// standard output through the daemon, each as an SSM_CONTROL request, in three bindings.
//
// The query and the flush are strict exchanges under the library lock; the mode setting sends
// without waiting and takes no lock.
#include <stdio.h>
#include <time.h>

#include "channel/payloads.h"
#include "channel/reply_text.h"
#include "channel/strict_wait.h"
#include "common/export.h"
#include "messages/msgid_ranges.h"
#include "platform/clock.h"
#include "services/binding.h"
#include "zul/channel.h"
#include "zul/messages.h"
#include "zul/services.h"
#include "zul/task.h"

namespace zul::services {
namespace {

constexpr int kOrdered = -2;
constexpr int kUnordered = -3;

// The daemon's output collector needs a moment to switch modes before more output arrives.
constexpr long kModeChangePauseNs = 500'000'000;

void pause_after_mode_change() noexcept {
  sleep_full(timespec{0, kModeChangePauseNs});
}

// A text's tokens as the daemon separates them: by blanks and line feeds.
constexpr bool is_separator(char c) { return c == ' ' || c == '\n'; }

struct Tokens {
  const char* p;
  const char* end;
  // The next token converted as a decimal number; false when there is no further token or it
  // holds no number.
  bool next_int(int& out) {
    while (p < end && is_separator(*p)) ++p;
    const char* start = p;
    while (p < end && !is_separator(*p)) ++p;
    return start != p && reply::leading_int(start, p, out);
  }
};

Tokens tokens_of(const wait::StrictReply& r) {
  const char* text = r.payload.get();
  return {text, text == nullptr ? text : reply::text_end(text, r.length)};
}

// A reply that carries no number where one belongs is a wrong code; it is reported with this.
constexpr int kNoNumber = -1;

// The strict exchange of the query and the flush: SSM_CONTROL out, SSM_CONTROL back, with the
// library lock held across both.
wait::StrictReply control_exchange(const ssm::Outgoing& request, int reply_code) {
  return wait::strict_exchange(request, mp_env[1], {SSM_CONTROL, reply_code},
                               wait::LibraryLock::kHold);
}

// Reports "0031-688" with what was received (kNoNumber when there was no number) unless it
// is the awaited code.
bool is_code(bool has_number, int received, int code) {
  if (has_number && received == code) return true;
  _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgid::num("0031-688"), received);
  return false;
}

bool expect_code(Tokens& tokens, int code) {
  int received = kNoNumber;
  const bool has_number = tokens.next_int(received);
  return is_code(has_number, received, code);
}

// The flush reply's code is the text's leading number, white space of any kind before it: the
// text is not split into tokens.
bool expect_leading_code(const wait::StrictReply& r, int code) {
  const Tokens all = tokens_of(r);
  int received = kNoNumber;
  const bool has_number = reply::leading_int(all.p, all.end, received);
  return is_code(has_number, received, code);
}

}  // namespace
}  // namespace zul::services

using namespace zul;

ZUL_EXPORT int _mp_stdout_mode(int mode) {
  if (mode < 0 && mode != services::kOrdered && mode != services::kUnordered) {
    _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgid::num("0031-675"), mode);
    return -1;
  }
  fflush(stdout);
  const ssm::Outgoing request = mode == services::kUnordered ? ssm::stdout_unordered_request()
                                : mode == services::kOrdered ? ssm::stdout_ordered_request()
                                                             : ssm::stdout_task_request(mode);
  if (const int sent = ssm::send(mp_cntl_pipe_out, request, mp_env[1]); sent != 0) {
    _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgid::num("0031-674"), sent);
    return -1;
  }
  services::pause_after_mode_change();
  return 0;
}

ZUL_EXPORT int mpc_stdout_mode(int mode) {
  return services::bound(_mp_stdout_mode(mode), msgid::num("0031-677"));
}
ZUL_EXPORT void mp_stdout_mode(int* mode) { mpc_stdout_mode(*mode); }
ZUL_EXPORT void mp_stdout_mode_(int* mode) { mpc_stdout_mode(*mode); }

ZUL_EXPORT int _mp_stdoutmode_query(int* mode) {
  const wait::StrictReply reply =
      services::control_exchange(ssm::stdout_mode_query(), SSM_CTL_MODE);
  if (!wait::report_strict_failure(reply)) return -1;
  services::Tokens tokens = services::tokens_of(reply);
  if (!services::expect_code(tokens, SSM_CTL_MODE)) return -1;
  int current = 0;
  if (!tokens.next_int(current)) {
    _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgid::num("0031-688"), services::kNoNumber);
    return -1;
  }
  *mode = current;
  return 0;
}

ZUL_EXPORT int mpc_stdoutmode_query(int* mode) {
  return services::bound(_mp_stdoutmode_query(mode), msgid::num("0031-689"));
}
ZUL_EXPORT void mp_stdoutmode_query(int* mode) { mpc_stdoutmode_query(mode); }
ZUL_EXPORT void mp_stdoutmode_query_(int* mode) { mpc_stdoutmode_query(mode); }

ZUL_EXPORT int _mp_flush(int fd) {
  if (fd != 1) {
    _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgid::num("0031-692"), fd);
    return -1;
  }
  fflush(stdout);
  const wait::StrictReply reply =
      services::control_exchange(ssm::flush_request(), SSM_CTL_FLUSHED);
  if (!wait::report_strict_failure(reply)) return -1;
  return services::expect_leading_code(reply, SSM_CTL_FLUSHED) ? 0 : -1;
}

ZUL_EXPORT int mpc_flush(int fd) { return services::bound(_mp_flush(fd), msgid::num("0031-696")); }
ZUL_EXPORT void mp_flush(int* fd) { mpc_flush(*fd); }
ZUL_EXPORT void mp_flush_(int* fd) { mpc_flush(*fd); }
