// A task program for the whole-job tests of relayed texts, returned replies and start-up
// globals, linked with the real libzul.so. The first argument picks what every task does:
//
//   say B0 B1 ...     task t: a line, a relayed text (ERROR) of Bt characters, the call's
//                     result as "said t RESULT"
//   bounce K          one thread makes K flushes while another makes K UDP exchanges
//                     (instances 0..K-1), each thread's replies read from one control pipe
//   orphan MS         task 0 hands back a UDP reply for instance 7, which nobody waits for, then
//                     waits in the UDP exchange of instance 0; the others join it after MS
//                     milliseconds
//   deadline          "deadline t D N": the seconds from now to the start-up wait's deadline
//                     held in `timeout`, and its nanoseconds
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "zul/zul.h"

namespace {

int task = 0;
int size = 0;

int say(size_t bytes) {
  printf("before %d\n", task);
  fflush(stdout);
  const std::string text(bytes, static_cast<char>('a' + task % 26));
  const int rc = saySSMMessage(task, 2, text.c_str());
  printf("said %d %d\n", task, rc);
  return 0;
}

struct Bounce {
  int rounds;
  int failed_flushes = 0;
};

void* flushes(void* arg) {
  auto* b = static_cast<Bounce*>(arg);
  for (int i = 0; i < b->rounds; ++i)
    if (mpc_flush(1) != 0) ++b->failed_flushes;
  return nullptr;
}

int bounce(int rounds) {
  Bounce b{rounds};
  pthread_t other;
  pthread_create(&other, nullptr, flushes, &b);
  int wrong = 0;
  for (int i = 0; i < rounds; ++i) {
    _udp_init(i, "h", task);
    char* reply = nullptr;
    _udp_info(i, 0, &reply);
    // "<i>;<i>:h:0;<i>:h:1;..."
    std::string expected = std::to_string(i);
    for (int t = 0; t < size; ++t) expected += ";" + std::to_string(i) + ":h:" + std::to_string(t);
    if (expected != reply) ++wrong;
    free(reply);
  }
  pthread_join(other, nullptr);
  printf("bounced %d flushes failed %d replies wrong %d\n", task, b.failed_flushes, wrong);
  return 0;
}

int orphan(int ms) {
  if (task == 0) {
    static const char kReturned[] = "\x5e" "7;orphan";
    if (pm_SSM_write(mp_cntl_pipe_out, kReturned, sizeof kReturned, SSM_RESEND, task, -2) != 0) return 3;
  } else {
    usleep(static_cast<useconds_t>(ms) * 1000u);
  }
  _udp_init(0, "h", task);
  char* reply = nullptr;
  _udp_info(0, 0, &reply);
  printf("orphan %d %s\n", task, reply);
  free(reply);
  return 0;
}

int deadline() {
  const long left = static_cast<long>(timeout.tv_sec - time(nullptr));
  printf("deadline %d %ld %ld\n", task, left, static_cast<long>(timeout.tv_nsec));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  _mp_environ(&size, &task);
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "say" && argc > 2 + task) return say(strtoul(argv[2 + task], nullptr, 10));
  if (what == "bounce" && argc > 2) return bounce(atoi(argv[2]));
  if (what == "orphan" && argc > 2) return orphan(atoi(argv[2]));
  if (what == "deadline") return deadline();
  fprintf(stderr, "relay_task: unknown action '%s'\n", what.c_str());
  return 2;
}
