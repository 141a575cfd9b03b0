// Cost of the message paths a task meets most: the message lock around one operation, a
// numbered message below the level, a debug line filtered out, and a whole message written to
// a log stream (to /dev/null) with standard error off.
#include <stdio.h>
#include <time.h>

#include "messages/catalog_record.h"
#include "zul/messages.h"
#include "timing.h"

namespace {

using zul_bench::now_ns;

template <class F>
void measure(const char* what, int rounds, F&& f) {
  const double start = now_ns();
  for (int i = 0; i < rounds; ++i) f(i);
  printf("%-44s %9.1f ns/op\n", what, (now_ns() - start) / rounds);
}

}  // namespace

int main() {
  // A record as start-up leaves it when the catalog was found but no texts are read, so every
  // message formats the fallback text with its id.
  char name[] = "vozul.cat";
  char nls_path[] = "";
  zul_catalog record{zul::msg::no_catalog(), name, 1, zul_msgtbl, 1, nls_path, {}, 0};

  measure("subLockMsg + subUnlockMsg", 2000000, [](int) {
    subLockMsg();
    subUnlockMsg();
  });
  measure("INFO message below the level", 2000000,
          [&](int) { _sayMessage_noX(ZUL_SEV_INFO, &record, ZUL_MSG_0031_308, "v", "MP_X"); });
  measure("debug line above the debug level", 2000000,
          [](int i) { _sayDebug_noX(5, "line %d", i); });

  FILE* sink = fopen("/dev/null", "w");
  if (sink == nullptr) return 1;
  setMessageFILE_noX(sink);
  setMessageDestination_noX(ZUL_MSG_TO_LOG, ZUL_MSG_DEST_REPLACE);
  measure("ERROR message to the log stream", 200000,
          [&](int) { _sayMessage_noX(ZUL_SEV_ERROR, &record, ZUL_MSG_0031_308, "v", "MP_X"); });
  return 0;
}
