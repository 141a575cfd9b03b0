// A task program linked with the real libzul.so for the fault table and the load runs: start-up
// runs before main as in any task, then the program does what its arguments say. Results go to
// standard output, one "name=value" line each, flushed at once.
//
//   steps STEP...        in order, each printing its result: flush, query, finalize, udp (a
//                        returning wait for instance 3), read (one pm_SSM_read of whatever the
//                        daemon sends), exit N
//   writers T N [MAX]    T threads each write N frames of type 200 with pm_SSM_write, payloads
//                        "<thread>:<seq>:" padded to sizes that vary up to MAX (4000) bytes
//   storm W N            a handler of the program's own, without SA_RESTART, is driven by a
//                        thread that signals the W request threads without pause while each
//                        makes N flushes and N queries
//   load T N             T threads each make N flushes and N queries
//   returning            16 threads at once in returning waits: _udp_info for instances 0..5,
//                        _vo_dev_info for instances 0..5, _us_info for selectors 1..4
//   exit-fault           exit(0) while a second thread waits for a line on standard input,
//                        then faults
//
// For the request runs the daemon answers every query with the number of that query, counted
// from 0 over the whole run, as the mode: "sum=" lets the test check that each reply went to
// the call that asked for it, and once only.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "zul/zul.h"

// In sanitizer builds the fatal signals and the exit belong to the library under test, and
// start-up's allocations that live as long as the process are not leaks.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:"
         "handle_abort=0:allow_user_segv_handler=1";
}
extern "C" const char* __tsan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0";
}

namespace {

void say(const char* name, long long value) {
  printf("%s=%lld\n", name, value);
  fflush(stdout);
}

// --- steps -----------------------------------------------------------------------------------

void read_one() {
  char* data = nullptr;
  int length = 0, type = 0, subtype = 0, third = 0;
  const int r = pm_SSM_read(mp_cntl_pipe_in, &data, &length, &type, &subtype, &third);
  printf("read=%d length=%d\n", r, length);
  fflush(stdout);
  free(data);
}

int steps(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "flush") {
      say("flush", mpc_flush(1));
    } else if (step == "query") {
      int mode = 99;
      say("query", mpc_stdoutmode_query(&mode));
      say("mode", mode);
    } else if (step == "finalize") {
      say("finalize", _mp_finalize_req());
    } else if (step == "udp") {
      char* reply = nullptr;
      say("udp", _udp_info(3, 0, &reply));
      free(reply);
    } else if (step == "read") {
      read_one();
    } else if (step == "exit" && i + 1 < argc) {
      exit(atoi(argv[i + 1]));
    } else {
      return 2;
    }
  }
  return 0;
}

// --- threads ---------------------------------------------------------------------------------

// Joins every thread or reports the ones still running after ten minutes, far beyond the
// longest run. (A thread blocked for good stops the requests, and the daemon's side fails on
// its own time-out long before.) Exiting beside threads still in requests would take the
// library lock from them, so a run must never end early for being long.
int join_all(std::vector<pthread_t>& threads) {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 600;
  int stuck = 0;
  for (pthread_t t : threads) {
    if (pthread_timedjoin_np(t, nullptr, &deadline) != 0) ++stuck;
  }
  return stuck;
}

template <typename Body>
int run_threads(int count, Body body) {
  struct Start {
    Body* body;
    int index;
  };
  std::vector<Start> starts(static_cast<size_t>(count));
  std::vector<pthread_t> threads;
  for (int i = 0; i < count; ++i) {
    starts[static_cast<size_t>(i)] = Start{&body, i};
    pthread_t t;
    auto entry = [](void* arg) -> void* {
      auto* s = static_cast<Start*>(arg);
      (*s->body)(s->index);
      return nullptr;
    };
    if (pthread_create(&t, nullptr, entry, &starts[static_cast<size_t>(i)]) != 0) return -1;
    threads.push_back(t);
  }
  return join_all(threads);
}

// --- writers ---------------------------------------------------------------------------------

int writers(int count, int frames, int max_size) {
  std::atomic<long long> failed{0};
  const int stuck = run_threads(count, [&](int index) {
    std::string payload;
    for (int seq = 0; seq < frames; ++seq) {
      payload = std::to_string(index) + ":" + std::to_string(seq) + ":";
      const size_t size = static_cast<size_t>((seq * 997 + index * 131) % max_size) + 16;
      payload.resize(size, static_cast<char>('a' + index % 26));
      if (pm_SSM_write(mp_cntl_pipe_out, payload.data(), static_cast<int>(payload.size()), 200,
                       index, -1) != 0) {
        ++failed;
      }
    }
  });
  say("failed", failed);
  say("stuck", stuck);
  return 0;
}

// --- request load ----------------------------------------------------------------------------

struct Totals {
  std::atomic<long long> flushes{0}, queries{0}, failed{0}, sum{0};
};

void requests(Totals& totals, int count) {
  for (int i = 0; i < count; ++i) {
    if (mpc_flush(1) == 0) ++totals.flushes; else ++totals.failed;
    int mode = -1;
    if (mpc_stdoutmode_query(&mode) == 0) {
      ++totals.queries;
      totals.sum += mode;
    } else {
      ++totals.failed;
    }
  }
}

void say_totals(const Totals& totals, int stuck) {
  say("flushes", totals.flushes);
  say("queries", totals.queries);
  say("failed", totals.failed);
  say("sum", totals.sum);
  say("stuck", stuck);
  say("lock_owned", zul_lock_owned);
}

int load(int count, int each) {
  Totals totals;
  const int stuck = run_threads(count, [&](int) { requests(totals, each); });
  say_totals(totals, stuck);
  return 0;
}

// --- the interrupt storm -----------------------------------------------------------------------

std::atomic<long long> g_interrupts{0};
void count_interrupt(int) { g_interrupts.fetch_add(1, std::memory_order_relaxed); }

long long now_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

int storm(int count, int each) {
  struct sigaction sa = {};
  sa.sa_handler = count_interrupt;  // no SA_RESTART: every blocking call it meets fails EINTR
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGUSR1, &sa, nullptr) != 0) return 3;

  Totals totals;
  std::vector<pthread_t> workers(static_cast<size_t>(count));
  std::atomic<int> running{count};
  struct Work {
    Totals* totals;
    int each;
    std::atomic<int>* running;
  } work{&totals, each, &running};
  for (pthread_t& t : workers) {
    auto entry = [](void* arg) -> void* {
      auto* w = static_cast<Work*>(arg);
      requests(*w->totals, w->each);
      w->running->fetch_sub(1);
      return nullptr;
    };
    if (pthread_create(&t, nullptr, entry, &work) != 0) return 4;
  }
  // A short pause keeps the storm from starving the threads it interrupts; without the
  // default 50 microseconds of timer slack it stays short.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const long long start = now_us();
  while (running.load() > 0) {
    for (pthread_t t : workers) pthread_kill(t, SIGUSR1);
    const timespec pause{0, 10 * 1000};
    nanosleep(&pause, nullptr);
  }
  const long long elapsed = now_us() - start;
  say_totals(totals, join_all(workers));
  say("interrupts", g_interrupts.load());
  say("per_second", elapsed > 0 ? g_interrupts.load() * 1000000LL / elapsed : 0);
  return 0;
}

// --- returning waits ---------------------------------------------------------------------------

int returning() {
  const int stuck = run_threads(16, [](int index) {
    char* reply = nullptr;
    char line[128];
    if (index < 6) {
      _udp_info(index, 0, &reply);
      snprintf(line, sizeof line, "udp%d=%s\n", index, reply);
    } else if (index < 12) {
      _vo_dev_info(index - 6, 0, &reply);
      snprintf(line, sizeof line, "dev%d=%.6s\n", index - 6, reply);  // "<handle>;devN"
    } else {
      _us_info(index - 11, &reply);
      snprintf(line, sizeof line, "us%d=%s\n", index - 11, reply);
    }
    free(reply);
    // One write per line, so lines of different threads never mix.
    if (write(1, line, strlen(line)) < 0) _exit(97);
  });
  say("stuck", stuck);
  return 0;
}

// --- a fault while the exit waits ------------------------------------------------------------------

// The store through a null pointer is the fault under test: the undefined-behaviour sanitizer
// must let it reach the hardware.
__attribute__((no_sanitize("undefined"))) void* fault_on_line(void*) {
  char c;
  while (read(0, &c, 1) == 1 && c != '\n') {
  }
  volatile int* p = nullptr;
  *p = 1;
  return nullptr;
}

int exit_fault() {
  pthread_t t;
  if (pthread_create(&t, nullptr, fault_on_line, nullptr) != 0) return 3;
  exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string what = argv[1];
  const int a = argc > 2 ? atoi(argv[2]) : 0;
  const int b = argc > 3 ? atoi(argv[3]) : 0;
  if (what == "steps") return steps(argc, argv);
  if (what == "writers") return writers(a, b, argc > 4 ? atoi(argv[4]) : 4000);
  if (what == "load") return load(a, b);
  if (what == "storm") return storm(a, b);
  if (what == "returning") return returning();
  if (what == "exit-fault") return exit_fault();
  return 2;
}
