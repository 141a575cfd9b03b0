// Job requests and facts about the task: finalize, stop-all, the task's place in the job, the
// MP_PMLIGHTS setting and whether the job's standard streams are terminals.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "channel/payloads.h"
#include "channel/reply_text.h"
#include "channel/strict_wait.h"
#include "common/export.h"
#include "messages/msgid_ranges.h"
#include "zul/channel.h"
#include "zul/messages.h"
#include "zul/services.h"
#include "zul/settings.h"
#include "zul/task.h"

using namespace zul;

ZUL_EXPORT int _mp_environ(int* ntasks, int* task) {
  *ntasks = mp_env[0];
  *task = mp_env[1];
  return 0;
}

ZUL_EXPORT int _mp_finalize_req(void) {
  const wait::StrictReply reply = wait::strict_exchange(
      ssm::finalize_request(), mp_env[1], {SSM_FINALIZE_REPLY, wait::kAnyCode},
      wait::LibraryLock::kHold);
  // The reply's payload means nothing to the task.
  return wait::report_strict_failure(reply) ? 0 : -1;
}

ZUL_EXPORT void _mp_stopall(int exit_code) {
  if (const int sent = ssm::send(mp_cntl_pipe_out, ssm::stopall_request(exit_code), mp_env[1]);
      sent != 0) {
    _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgid::num("0031-674"), sent);
    exit(exit_code);
  }
  // The daemon ends the whole job, this task included.
  for (;;) sleep(10);
}

ZUL_EXPORT int mpc_nlights(void) {
  _sayDebug_noX(1, "mpc_nlights(returns %d)", mp_pmlights);
  return mp_pmlights;
}
ZUL_EXPORT void mp_nlights(int* lights) {
  _sayDebug_noX(1, "mp_nlights(returns %d)", mp_pmlights);
  *lights = mp_pmlights;
}
ZUL_EXPORT void mp_nlights_(int* lights) {
  _sayDebug_noX(1, "mp_nlights_(returns %d)", mp_pmlights);
  *lights = mp_pmlights;
}

ZUL_EXPORT int mpc_isatty(int fd) {
  static constexpr const char* kVariables[] = {"MP_ISATTY_STDIN", "MP_ISATTY_STDOUT",
                                               "MP_ISATTY_STDERR"};
  if (fd < 0 || fd > 2) {
    _sayDebug_noX(2, "Invalid argument to mpc_isatty: %d", fd);
    return -1;
  }
  // The daemon puts the three variables in every task's environment; a task started some other
  // way has none, and then no stream counts as a terminal.
  const char* value = getenv(kVariables[fd]);
  int answer = 0;
  if (value != nullptr && !reply::leading_int(value, value + strlen(value), answer)) answer = 0;
  return answer;
}
