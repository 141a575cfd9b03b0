// A task program for the process-level service tests: it takes its control pipe, task number
// and catalog as start-up would, runs the service its argument names, and reports on standard
// output ("result=N", "reply=TEXT"). Diagnostics go to standard error as a task prints them.
//   services_task flush|query|finalize|stopall|udp|usinfo|relay
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zul/zul.h"

namespace {

int env_int(const char* name) {
  const char* v = getenv(name);
  return v == nullptr ? 0 : atoi(v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  mp_cntl_pipe_in = env_int("MP_PIPE_IN");
  mp_cntl_pipe_out = env_int("MP_PIPE_OUT");
  taskid = env_int("MP_CHILD");
  mp_env[1] = taskid;
  zul_cat = initMessage_noX(catname, 1, zul_msgtbl);
  setMessageDestination_noX(ZUL_MSG_TO_STDERR, ZUL_MSG_DEST_REPLACE);
  // A failed write to the daemon shows as its errno, not as the end of the task.
  signal(SIGPIPE, SIG_IGN);
  const char* what = argv[1];
  if (strcmp(what, "flush") == 0) {
    // The first fails on a wrong code; the second shows the lock free again.
    printf("result=%d\n", mpc_flush(1));
    printf("result=%d\n", mpc_flush(1));
  } else if (strcmp(what, "query") == 0) {
    int mode = 99;
    printf("result=%d\n", mpc_stdoutmode_query(&mode));
    printf("mode=%d\n", mode);
  } else if (strcmp(what, "finalize") == 0) {
    printf("result=%d\n", _mp_finalize_req());
  } else if (strcmp(what, "stopall") == 0) {
    // Waits for the daemon's go first, so that the daemon can close its end before the send.
    char* go = nullptr;
    int length = 0, type = 0, subtype = 0, third = 0;
    if (pm_SSM_read(mp_cntl_pipe_in, &go, &length, &type, &subtype, &third) != 0) return 2;
    free(go);
    _mp_stopall(3);
  } else if (strcmp(what, "udp") == 0) {
    char* reply = nullptr;
    _udp_info(3, 0, &reply);
    printf("reply=%s\n", reply);
    free(reply);
  } else if (strcmp(what, "usinfo") == 0) {
    char* reply = nullptr;
    _us_info(2, &reply);
    printf("reply=%s\n", reply);
    free(reply);
  } else if (strcmp(what, "relay") == 0) {
    fflush(stdout);
    const int r = saySSMMessage(0, 2, "disk full");
    fprintf(stderr, "result=%d\n", r);
  } else {
    return 2;
  }
  return 0;
}
