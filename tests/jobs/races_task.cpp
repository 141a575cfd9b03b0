// A task program for the races between a task's threads, its signals and its exit, linked with
// the real libzul.so. The first argument picks what every task t does:
//
//   stuck-stdout     a file "file.t" written into a large buffer (unflushed), "partial t" on
//                    standard output without a newline, and a thread that writes raw bytes to
//                    descriptor 1 for ever; once that writer has stopped moving (its pipe is
//                    full) the file "blocked.t" appears, and main waits for a signal
//   stuck-stderr     the file as above; main prints diagnostics (mpc_flush(2)) for ever, and a
//                    watcher makes "blocked.t" once main has stopped moving
//   ignore-term      SIGTERM ignored; "ready t", then waits for ever
//   cancel-diag      a thread prints diagnostics in a loop; main cancels it 20 times at random
//                    moments, then prints one itself and "done t"
//   cancel-exchange  20 rounds: a thread flushes in a loop, main cancels it at a random moment,
//                    then queries, flushes and queries; "bad t ..." for a round whose answers
//                    are wrong, then "done t"
//   exit-together S  the file as above, "partial t" without a newline, the finalize barrier,
//                    exit(S); with S "one-fails" task 0 exits with 3 and the others with 0
//   exit-during W    a thread loops W ("flush", "query") or, with "finalize", enters the
//                    finalize barrier (task 1 after 200 ms); main exits with 0 meanwhile
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "zul/zul.h"

namespace {

int task = 0;
std::atomic<long> progress{0};

constexpr size_t kFileBytes = 256 * 1024;

void sleep_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Random moments that differ between tasks and runs.
unsigned next_random() {
  static thread_local unsigned state = 0;
  if (state == 0) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    state = (static_cast<unsigned>(t.tv_nsec) ^ static_cast<unsigned>(getpid() << 8)) | 1u;
  }
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// "file.t": kFileBytes of lines, all still in the stream's buffer.
void write_file() {
  static char buffer[kFileBytes + 4096];
  const std::string name = "file." + std::to_string(task);
  FILE* f = fopen(name.c_str(), "w");
  if (f == nullptr) exit(90);
  setvbuf(f, buffer, _IOFBF, sizeof buffer);
  char line[64];
  size_t written = 0;
  while (written < kFileBytes) {
    const int n = snprintf(line, sizeof line, "task %d byte %zu\n", task, written);
    const size_t take = std::min(static_cast<size_t>(n), kFileBytes - written);
    fwrite(line, 1, take, f);
    written += take;
  }
}

void mark(const char* what) {
  const std::string name = std::string(what) + "." + std::to_string(task);
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) close(fd);
}

// Makes "blocked.t" once `progress` has not moved for half a second.
void* watch(void*) {
  long seen = -1;
  for (;;) {
    sleep_ms(500);
    const long now = progress.load();
    if (now == seen && now > 0) break;
    seen = now;
  }
  mark("blocked");
  return nullptr;
}

[[noreturn]] void wait_for_ever() {
  for (;;) pause();
}

void* raw_writer(void*) {
  static char chunk[65536];
  memset(chunk, 'x', sizeof chunk);
  for (;;) {
    if (write(1, chunk, sizeof chunk) > 0) progress.fetch_add(1);
  }
}

void start(void* (*body)(void*)) {
  pthread_t t;
  if (pthread_create(&t, nullptr, body, nullptr) != 0) exit(91);
  pthread_detach(t);
}

int stuck_stdout() {
  write_file();
  printf("partial %d", task);
  start(raw_writer);
  start(watch);
  wait_for_ever();
}

int stuck_stderr() {
  write_file();
  start(watch);
  for (;;) {
    mpc_flush(2);
    progress.fetch_add(1);
  }
}

int ignore_term() {
  signal(SIGTERM, SIG_IGN);
  printf("ready %d\n", task);
  fflush(stdout);
  wait_for_ever();
}

// The loops that are cancelled end by themselves after this many calls (far more than a busy
// machine makes before the cancellation comes), so that a cancellation that never acts shows
// as "not cancelled", not as endless output.
constexpr int kMostCalls = 100000;

void* diagnose_for_ever(void*) {
  for (int i = 0; i < kMostCalls; ++i) mpc_flush(2);
  return nullptr;
}

void* flush_for_ever(void*) {
  for (int i = 0; i < kMostCalls; ++i) {
    if (mpc_flush(1) != 0) printf("bad %d flush in the loop\n", task);
  }
  return nullptr;
}

// False when the thread ended by itself.
bool cancel_after_a_while(void* (*body)(void*), unsigned most_us) {
  pthread_t t;
  if (pthread_create(&t, nullptr, body, nullptr) != 0) exit(91);
  usleep(next_random() % most_us);
  pthread_cancel(t);
  void* how = nullptr;
  pthread_join(t, &how);
  if (how == PTHREAD_CANCELED) return true;
  printf("bad %d: the thread was not cancelled\n", task);
  return false;
}

int cancel_diag() {
  for (int i = 0; i < 20; ++i) {
    if (!cancel_after_a_while(diagnose_for_ever, 500)) break;
  }
  mpc_flush(2);
  printf("done %d\n", task);
  return 0;
}

int cancel_exchange() {
  for (int round = 0; round < 20; ++round) {
    if (!cancel_after_a_while(flush_for_ever, 5000)) break;
    int first = 99, second = 99;
    const int q1 = mpc_stdoutmode_query(&first);
    const int f = mpc_flush(1);
    const int q2 = mpc_stdoutmode_query(&second);
    if (q1 != 0 || f != 0 || q2 != 0 || first != second) {
      printf("bad %d round %d: query %d (%d), flush %d, query %d (%d)\n", task, round, q1, first,
             f, q2, second);
    }
  }
  printf("done %d\n", task);
  return 0;
}

int exit_together(const std::string& how) {
  write_file();
  printf("partial %d", task);
  _mp_finalize_req();
  if (how == "one-fails") exit(task == 0 ? 3 : 0);
  exit(atoi(how.c_str()));
}

void* query_for_ever(void*) {
  for (;;) {
    int mode = 0;
    mpc_stdoutmode_query(&mode);
  }
}

void* finalize_once(void*) {
  if (task == 1) sleep_ms(200);
  progress.store(1);
  _mp_finalize_req();
  progress.store(2);
  return nullptr;
}

int exit_during(const std::string& what) {
  if (what == "finalize") {
    pthread_t t;
    if (pthread_create(&t, nullptr, finalize_once, nullptr) != 0) exit(91);
    if (task == 1) {
      pthread_join(t, nullptr);
    } else {
      pthread_detach(t);
      while (progress.load() == 0) sleep_ms(1);
      sleep_ms(50);
    }
    exit(0);
  }
  start(what == "flush" ? flush_for_ever : query_for_ever);
  usleep(next_random() % 20000);
  exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int size = 0;
  _mp_environ(&size, &task);
  const std::string what = argc > 1 ? argv[1] : "";
  const std::string arg = argc > 2 ? argv[2] : "";
  if (what == "stuck-stdout") return stuck_stdout();
  if (what == "stuck-stderr") return stuck_stderr();
  if (what == "ignore-term") return ignore_term();
  if (what == "cancel-diag") return cancel_diag();
  if (what == "cancel-exchange") return cancel_exchange();
  if (what == "exit-together") return exit_together(arg);
  if (what == "exit-during") return exit_during(arg);
  fprintf(stderr, "races_task: unknown action '%s'\n", what.c_str());
  return 2;
}
