// The wait on the control pipe: readable data, end of file, interrupting signals, descriptors
// beyond the select limit, and failures.
#include <stdlib.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>

#include <atomic>
#include <thread>

#include "pipes.h"
#include "zul/channel.h"

namespace {

using zul_test::exited_with;
using zul_test::Pipe;

class Wait : public zul_test::Watchdog {
 protected:
  void TearDown() override {
    mp_cntl_pipe_in = saved_;
    Watchdog::TearDown();
  }
  int saved_ = mp_cntl_pipe_in;
};

// Moves fd to a number of at least 1024 (raising the soft limit if needed); -1 if impossible.
int high_descriptor(int fd) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 1501 && lim.rlim_max >= 1501) {
    lim.rlim_cur = 1501;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  return dup2(fd, 1500);
}

TEST_F(Wait, ReadableThenEndOfFile) {
  for (bool high : {false, true}) {
    Pipe p;
    int in = p.in();
    if (high) {
      in = high_descriptor(p.in());
      if (in < 0) GTEST_SKIP() << "no descriptor 1500";
    }
    mp_cntl_pipe_in = in;
    ASSERT_EQ(pm_SSM_write(p.out(), "x", 1, SSM_CONTROL, 0, -1), 0);
    EXPECT_EQ(pm_cntl_pipe_select(), 1);
    char* data = nullptr;
    int length = 0, type = 0, subtype = 0, third = 0;
    EXPECT_EQ(pm_SSM_read(in, &data, &length, &type, &subtype, &third), 0);
    free(data);
    // The daemon's end closed: readable at end of file, and the read says so.
    p.close_out();
    EXPECT_EQ(pm_cntl_pipe_select(), 1) << high;
    EXPECT_EQ(pm_SSM_read(in, &data, &length, &type, &subtype, &third), -1) << high;
    if (high) close(in);
  }
}

TEST_F(Wait, FailsOnABadDescriptor) {
  for (int fd : {-1, 1023, 1700}) {
    mp_cntl_pipe_in = fd;
    EXPECT_EQ(pm_cntl_pipe_select(), -1) << fd;
  }
}

volatile sig_atomic_t g_signals = 0;
void count_signal(int) { g_signals = g_signals + 1; }

// The library's waiting calls are wrapped at link time (-Wl,--wrap), so a test sees how often
// the wait was entered. That shows each interruption even where the thread sanitizer defers the
// program's handler past the end of the wait, as it does for signals that arrive in select.
std::atomic<int> g_wait_calls{0};

}  // namespace

extern "C" int __real_select(int, fd_set*, fd_set*, fd_set*, timeval*);
extern "C" int __real_poll(pollfd*, nfds_t, int);
extern "C" int __wrap_select(int n, fd_set* r, fd_set* w, fd_set* e, timeval* t) {
  ++g_wait_calls;
  return __real_select(n, r, w, e, t);
}
extern "C" int __wrap_poll(pollfd* fds, nfds_t n, int timeout) {
  ++g_wait_calls;
  return __real_poll(fds, n, timeout);
}

namespace {

// Signals keep interrupting the wait; it goes on until the data comes, for both waiting calls.
TEST_F(Wait, InterruptedBySignalsGoesOnWaiting) {
  for (bool high : {false, true}) {
    Pipe p;
    const int status = zul_test::child_status([&] {
      const int in = high ? high_descriptor(p.in()) : p.in();
      if (in < 0) return 0;
      mp_cntl_pipe_in = in;
      zul_test::interrupting_handler(SIGUSR2, count_signal);
      // The signals are aimed at the waiting thread, so every one of them interrupts its wait;
      // a process-wide timer signal may be taken by any thread that does not block it, the
      // thread sanitizer's own among them, and then never reaches the wait.
      const pthread_t waiter = pthread_self();
      std::thread late([&] {
        for (int i = 0; i < 100; ++i) {
          pthread_kill(waiter, SIGUSR2);
          zul_test::sleep_us(1000);
        }
        (void)!write(p.out(), "x", 1);
      });
      g_wait_calls = 0;
      const int r = pm_cntl_pipe_select();
      late.join();
      if (r != 1) return 4;
      return g_wait_calls >= 10 ? 0 : 5;
    });
    EXPECT_TRUE(exited_with(status, 0)) << high << " status " << status;
  }
}

}  // namespace
