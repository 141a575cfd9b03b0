// The environment the library reads outside pm_parse_args: the start-up's task number and
// descriptors, the signals left to the program, the checkpoint state, the message and debug
// levels, the terminal answers and the services' switches.
//
// The input is cut at NUL bytes; each piece sets one variable, picked by its first byte, to
// the rest (a piece of one byte unsets it). Then every reader runs: the number reads of
// start-up, the MP_S_NOCATCH table, mpc_isatty, and a catalog opened with the levels applied
// and used for a diagnostic and a debug line at every severity and level.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/decimal.h"
#include "messages/msgid_ranges.h"
#include "owned_env.h"
#include "quiet_messages.h"
#include "zul/messages.h"
#include "zul/services.h"
#include "zul/task.h"

namespace {

constexpr const char* kVariables[] = {
    "MP_CHILD",       "MP_PIPE_IN",       "MP_PIPE_OUT",       "MP_STDIN_DESC",
    "MP_STDOUT_DESC", "MP_STDERR_DESC",   "MP_CHILD_SLEEP",    "MP_S_NOCATCH",
    "MP_IGNORE_SIGABRT", "CHKPT_STATE",   "MESSAGE_LEVEL",     "DEBUG_LEVEL",
    "UDP_SLEEP",      "MP_ISATTY_STDIN",  "MP_ISATTY_STDOUT",  "MP_ISATTY_STDERR",
    "MP_S_US_INFO_TIMES", "MP_S_GLOBAL_DATA", "LANG",          "LC_MESSAGES",
};
constexpr size_t kCount = sizeof kVariables / sizeof kVariables[0];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zul_fuzz::quiet_messages();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  for (const char* name : kVariables) zul_fuzz::unset_owned(name);
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != 0) continue;
    if (i > start) {
      const char* name = kVariables[data[start] % kCount];
      const std::string value(reinterpret_cast<const char*>(data) + start + 1, i - start - 1);
      if (i - start == 1) {
        zul_fuzz::unset_owned(name);
      } else {
        zul_fuzz::set_owned(name, value);
      }
    }
    start = i + 1;
  }

  // Start-up reads its numbers from the start of each text.
  for (const char* name : {"MP_CHILD", "MP_PIPE_IN", "MP_PIPE_OUT", "MP_STDIN_DESC",
                           "MP_STDOUT_DESC", "MP_STDERR_DESC", "MP_CHILD_SLEEP"}) {
    (void)zul::decimal::read_leading(getenv(name));
  }

  // The table is a heap block of its exact size, so a write past it is caught.
  char* table = static_cast<char*>(malloc(65));
  if (table == nullptr) abort();
  if (mp_setup_nocatch(table) != 0) abort();
  if (table[0] != 0) abort();
  for (int sig = 1; sig <= 64; ++sig) {
    if (table[sig] != 0 && table[sig] != 1) abort();
  }
  if (getenv("MP_S_NOCATCH") == nullptr) {
    for (int sig = 1; sig <= 64; ++sig) {
      if (table[sig] != 0) abort();
    }
  }
  free(table);

  for (int fd = -1; fd <= 3; ++fd) {
    const int answer = mpc_isatty(fd);
    if ((fd < 0 || fd > 2) && answer != -1) abort();
  }

  zul_catalog* cat = initMessage_noX(catname, 1, zul_msgtbl);
  setMessageLog_noX("/dev/null");
  setMessageDestination_noX(ZUL_MSG_TO_LOG, ZUL_MSG_DEST_REPLACE);
  for (int severity = 0; severity <= 4; ++severity) {
    _sayMessage_noX(severity, cat, zul::msgid::num("0031-681"), -1, 4);
  }
  for (int level = 0; level <= 4; ++level) _sayDebug_noX(level, "level %d", level);
  closeMessage_noX(cat);
  free(cat);  // the record stays allocated in a task; here each run makes a new one
  return 0;
}
