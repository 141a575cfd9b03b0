// The signal thread: the one thread in which SIGQUIT, SIGTERM, SIGHUP and SIGINT arrive. Every
// other thread has them blocked from start-up on; this one takes them with sigwait and hands
// each to the common handler as an ordinary call.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "channel/frame.h"
#include "channel/payloads.h"
#include "common/export.h"
#include "messages/hurried.h"
#include "platform/lock_word.h"
#include "task/task_life.h"
#include "task/thread_placement.h"
#include "zul/channel.h"
#include "zul/messages.h"
#include "zul/task.h"

ZUL_EXPORT_VAR constinit sigset_t async_siglist{};

namespace zul {
namespace {

constexpr int kMaxHandoverDelays = 63;

// The action each signal had when the thread started, read, never changed.
constinit struct sigaction g_threadsig {};

struct WaitedSignal {
  int sig;
  const char* read_failure;  // debug line when the action cannot be read
};

constexpr WaitedSignal kWaited[] = {
    {SIGQUIT, "In pm_async_thread, failed to get current sigaction for SIGQUIT."},
    {SIGTERM, "In pm_async_thread, failed to get current sigaction for SIGTERM."},
    {SIGHUP, "In pm_async_thread, failed to get current sigaction for SIGHUP."},
    {SIGINT, "In pm_async_thread, failed to get current sigaction for SIGINT."},
};

int handler_field() { return static_cast<int>(reinterpret_cast<intptr_t>(g_threadsig.sa_handler)); }

void unblock_here(int sig) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}

// A component that set its own action before the library started keeps the signal: it is not
// waited for, and (unless ignored) it is delivered to that handler on this thread.
void classify_inherited_actions() {
  for (const WaitedSignal& w : kWaited) {
    if (_mp_nocatch[w.sig] != 0) continue;
    if (sigaction(w.sig, nullptr, &g_threadsig) != 0) {
      _sayDebug_noX(1, "%s", w.read_failure);
      continue;
    }
    if ((g_threadsig.sa_flags & SA_SIGINFO) != 0) {
      sigdelset(&async_siglist, w.sig);
      unblock_here(w.sig);
    } else if (g_threadsig.sa_handler != SIG_DFL) {
      sigdelset(&async_siglist, w.sig);
      if (g_threadsig.sa_handler != SIG_IGN) unblock_here(w.sig);
    }
  }
  // SIGPWR is never waited for; only a three-argument handler gets it unblocked here.
  if (_mp_nocatch[SIGPWR] != 0) return;
  if (sigaction(SIGPWR, nullptr, &g_threadsig) != 0) {
    _sayDebug_noX(1, "In pm_async_thread, failed to get current sigaction for SIGPWR.");
    return;
  }
  if ((g_threadsig.sa_flags & SA_SIGINFO) != 0) {
    sigdelset(&async_siglist, SIGPWR);
    unblock_here(SIGPWR);
  } else if (g_threadsig.sa_handler == SIG_IGN) {
    sigdelset(&async_siglist, SIGPWR);
  }
}

// The process-id message, framed on this thread's stack. It is the thread's first message, and
// a first malloc on a new thread sets up a whole arena for it (a 64 MB reservation trimmed to
// size, four system calls and their page faults) while start-up waits, for a frame of under
// 30 bytes.
int send_pid_message() {
  const ssm::Outgoing m = ssm::pid_message(static_cast<int>(getpid()));
  unsigned char frame_bytes[frame::kHeaderSize + ssm::InlineBytes::kCapacity];
  unsigned char header[frame::kHeaderSize];
  const size_t payload = static_cast<size_t>(m.head.length);
  frame::encode_header(header, payload, m.type, taskid, m.third);
  memcpy(frame_bytes, header, sizeof header);
  memcpy(frame_bytes + sizeof header, m.head.bytes, payload);
  return frame::write_all(mp_cntl_pipe_out, frame_bytes, sizeof header + payload);
}

void report_ready() {
  _sayDebug_noX(4, "pm_async_thread sends cond sig");
  pthread_mutex_lock(&mpm_lock_mutex);
  __atomic_store_n(&mpm_async_ready, 1, __ATOMIC_RELEASE);
  pthread_cond_signal(&mpm_lock_cond);
  pthread_mutex_unlock(&mpm_lock_mutex);
}

}  // namespace
}  // namespace zul

ZUL_EXPORT void* pm_async_thread(void* /*arg*/) {
  using namespace zul;
  // SIGPIPE stays blocked here for good: this thread writes the program's streams out as a
  // signal ends the task, and a stream whose reader is gone must fail that write, not end the
  // task by SIGPIPE in place of the status the signal gives. The thread's frames are written
  // without it as everywhere else.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  msg::hurry_message_output_of_this_thread();
  enter_profdir_when_exiting();
  if (send_pid_message() != 0) exit(1);

  sigemptyset(&async_siglist);
  for (const WaitedSignal& w : kWaited) {
    if (_mp_nocatch[w.sig] == 0) sigaddset(&async_siglist, w.sig);
  }
  memset(&g_threadsig, 0, sizeof g_threadsig);
  _sayDebug_noX(1, "After bzero, threadsig.sa_handler = %d\n", handler_field());
  classify_inherited_actions();

  placement::release();
  report_ready();
  _sayDebug_noX(4, "pm_async_thread calls sigwait, in_async_thread=%d", in_async_thread);
  _sayDebug_noX(1, "Before sigwait: threadsig.sa_handler = %d", handler_field());

  for (;;) {
    int sig = 0;
    const int rc = sigwait(&async_siglist, &sig);
    _sayDebug_noX(1, "After sigwait: threadsig.sa_handler = %d", handler_field());
    _sayDebug_noX(4, "pm_async_thread returned from sigwait rc=%d, in_async_thread=%d, signal=%d",
                  rc, in_async_thread, sig);
    if (rc == EINTR) continue;
    if (rc != 0) exit(rc);

    take_lock_word(&mp_sig_lock_atomic, kSignalLockRetryUs);
    in_async_thread = 1;
    release_lock_word(&mp_sig_lock_atomic);
    _sayDebug_noX(4, "pm_async_thread set in_async_thread = %d", in_async_thread);

    int delays = 0;
    while (__atomic_load_n(&lwcf_handler_created, __ATOMIC_ACQUIRE) != 0 &&
           delays < kMaxHandoverDelays) {
      sleep(1);
      ++delays;
    }
    if (delays == kMaxHandoverDelays) {
      _sayDebug_noX(4, "pm_async_thread, could not reset lwcf_handler_created=%d.",
                    lwcf_handler_created);
    }
    pm_child_sig_handler(sig, nullptr, nullptr);
  }
}
