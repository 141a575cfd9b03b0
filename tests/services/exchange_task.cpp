// A task program linked with the real libzul.so, for the exchanges that meet other threads, a
// cancellation or a daemon that went away. Start-up runs before main as in any task; the
// daemon (the test, through the scripted peer) paces the program through its standard input,
// one line "go" per step. Results go to standard output, one "name=value" line each.
//
//   pair STRICT RETURNING  a strict exchange (flush, query, finalize, exit) in main while a
//                          thread waits in a returning one (udp, us1..us4, dev), which starts
//                          at the daemon's first go
//   cancel-flush           a thread waits in mpc_flush; at go it is cancelled, then another
//                          thread flushes
//   cancel-read            the same with a thread blocked in pm_SSM_read
//   closed-pipe            at go (the daemon has closed its end), a flush that cannot be sent,
//                          with the program's own SIGPIPE handling around it, then exit(3)
//                          with output still buffered
//   bad-reply              a flush, then the exit
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "zul/zul.h"

namespace {

void wait_for_go() {
  char line[16];
  if (fgets(line, sizeof line, stdin) == nullptr || strcmp(line, "go\n") != 0) _exit(90);
}

void say(const char* name, int value) {
  printf("%s=%d\n", name, value);
  fflush(stdout);
}

// --- pair ------------------------------------------------------------------------------------

void print_returning(const char* text, int n) {
  printf("returning=%.*s\n", n, text);
  fflush(stdout);
}

void print_returning_hex(const char* bytes, int n) {
  printf("returning=");
  for (int i = 0; i < n; ++i) printf("%02x", static_cast<unsigned char>(bytes[i]));
  printf("\n");
  fflush(stdout);
}

// The daemon's replies in the test are short and of known length: the raw ones 3 bytes, the
// device reply 5.
void* returning_thread(void* arg) {
  const char* which = static_cast<const char*>(arg);
  wait_for_go();
  char* reply = nullptr;
  if (strcmp(which, "udp") == 0) {
    _udp_info(3, 0, &reply);
    print_returning(reply, static_cast<int>(strlen(reply)));
  } else if (strcmp(which, "us1") == 0 || strcmp(which, "us2") == 0) {
    _us_info(which[2] - '0', &reply);
    print_returning(reply, static_cast<int>(strlen(reply)));
  } else if (strcmp(which, "us3") == 0 || strcmp(which, "us4") == 0) {
    _us_info(which[2] - '0', &reply);
    print_returning_hex(reply, 3);
  } else if (strcmp(which, "dev") == 0) {
    _vo_dev_info(5, 0, &reply);
    print_returning(reply, 5);
  } else {
    _exit(93);
  }
  free(reply);
  return nullptr;
}

int pair(const char* strict, const char* returning) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, returning_thread, const_cast<char*>(returning)) != 0) {
    return 91;
  }
  if (strcmp(strict, "flush") == 0) {
    say("strict", mpc_flush(1));
  } else if (strcmp(strict, "query") == 0) {
    int mode = 99;
    say("strict", mpc_stdoutmode_query(&mode));
    say("mode", mode);
  } else if (strcmp(strict, "finalize") == 0) {
    say("strict", _mp_finalize_req());
  } else if (strcmp(strict, "exit") == 0) {
    pthread_detach(thread);  // it may end before the exit does; nobody joins it
    exit(0);                 // the exit request waits while the thread does
  } else {
    return 92;
  }
  pthread_join(thread, nullptr);
  return 0;
}

// --- cancellation ----------------------------------------------------------------------------

void* flush_thread(void*) {
  mpc_flush(1);
  return nullptr;
}

void* read_thread(void*) {
  char* data = nullptr;
  int length = 0, type = 0, subtype = 0, third = 0;
  pm_SSM_read(mp_cntl_pipe_in, &data, &length, &type, &subtype, &third);
  free(data);
  return nullptr;
}

void* flush_and_say(void*) {
  say("flush", mpc_flush(1));
  return nullptr;
}

// Cancels the thread waiting in the library, then lets another thread make a request.
int cancel_waiting(void* (*waiter)(void*)) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, waiter, nullptr) != 0) return 91;
  wait_for_go();
  pthread_cancel(thread);
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 5;
  void* how = nullptr;
  say("joined", pthread_timedjoin_np(thread, &how, &deadline) == 0 && how == PTHREAD_CANCELED);
  say("owned", zul_lock_owned);
  say("read_lock", pm_SSM_read_lock);
  pthread_t other;
  if (pthread_create(&other, nullptr, flush_and_say, nullptr) != 0) return 91;
  pthread_join(other, nullptr);
  return 0;
}

// --- a daemon that went away -----------------------------------------------------------------

volatile sig_atomic_t g_sigpipes = 0;
void count_sigpipe(int) { g_sigpipes = g_sigpipes + 1; }

int sigpipe_in(int (*query)(sigset_t*)) {
  sigset_t set;
  sigemptyset(&set);
  query(&set);
  return sigismember(&set, SIGPIPE);
}
int blocked_mask(sigset_t* set) { return pthread_sigmask(SIG_BLOCK, nullptr, set); }

int closed_pipe() {
  wait_for_go();
  // SIGPIPE's default action is in force: a raised one would end the task here.
  say("flush", mpc_flush(1));

  // The program's own handling: a handler, and a SIGPIPE of its own blocked and pending.
  signal(SIGPIPE, count_sigpipe);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  raise(SIGPIPE);
  say("flush", mpc_flush(1));
  say("pending", sigpipe_in(sigpending));
  say("blocked", sigpipe_in(blocked_mask));
  pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
  say("sigpipes", g_sigpipes);
  int fds[2];
  if (pipe(fds) != 0) return 94;
  close(fds[0]);
  if (write(fds[1], "x", 1) != -1) return 95;
  say("sigpipes", g_sigpipes);

  signal(SIGPIPE, SIG_DFL);
  printf("kept");  // still in the buffer when the exit begins
  exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "pair") == 0) return pair(argv[2], argv[3]);
  if (argc != 2) return 2;
  if (strcmp(argv[1], "cancel-flush") == 0) return cancel_waiting(flush_thread);
  if (strcmp(argv[1], "cancel-read") == 0) return cancel_waiting(read_thread);
  if (strcmp(argv[1], "closed-pipe") == 0) return closed_pipe();
  if (strcmp(argv[1], "bad-reply") == 0) {
    say("flush", mpc_flush(1));
    return 0;
  }
  return 2;
}
