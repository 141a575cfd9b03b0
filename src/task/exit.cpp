// The exit handler: every exit of a task passes through pm_atexit. An ordinary exit tells the
// daemon and waits for its answer; a signal ends the process at once with 128 plus its
// number; a core signal goes back into the signal handling, which re-raises it.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "channel/frame.h"
#include "channel/payloads.h"
#include "channel/strict_wait.h"
#include "common/export.h"
#include "common/rarely_touched.h"
#include "messages/msgid_ranges.h"
#include "platform/lock_word.h"
#include "services/library_lock.h"
#include "task/stream_flush.h"
#include "task/task_life.h"
#include "zul/channel.h"
#include "zul/messages.h"
#include "zul/services.h"
#include "zul/settings.h"
#include "zul/task.h"

namespace zul {

constinit int exit_called = 0;
constinit int second_exit = 0;
constinit int use_exit = 0;

namespace {

ZUL_RARELY_TOUCHED constinit char ctlin_buf[4096];
constinit int g_catalog_closed = 0;

// How long an exit that found a core signal under way, with no jump point of its own, lets
// the faulting thread end the process by its re-raise before it ends the process itself.
constexpr int kSignalLockWaitMs = 2000;
constexpr long kReraiseGraceNs = 100L * 1000 * 1000;
// How long the exit request waits for a request of another thread still in flight.
constexpr long kLibraryLockWaitMs = 10000;
// The daemon's answer to the exit request.
constexpr int kExitAnswer = 0;

void close_catalog_once() {
  if (__atomic_exchange_n(&g_catalog_closed, 1, __ATOMIC_ACQ_REL) == 0) closeMessage_noX(zul_cat);
}

// Reads and throws away whatever the daemon still has queued for the task, so that it never
// blocks writing to a task that is gone. Ends on EAGAIN, end of file or any error but EINTR.
void empty_control_pipe() {
  if (forked_child != 0 || !descriptors_read.pipe_in) return;
  const int fd = mp_cntl_pipe_in;
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NDELAY) == -1) {
    _sayDebug_noX(4, "fcntl F_SETFL O_NDELAY fail...Errno=%d", errno);
    return;
  }
  _sayDebug_noX(4, "Emptying ctlin pipe...");
  for (;;) {
    const ssize_t n = read(fd, ctlin_buf, sizeof ctlin_buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  _sayDebug_noX(4, "Done emptying ctlin pipe...");
}

// _exit skips the C library's flush at exit: whatever the program's streams hold goes first.
// A signal's end does not wait for readers that stall; an ordinary exit's does.
[[noreturn]] void empty_pipe_and_end(int status, Writes writes) {
  flush_all_streams(writes);
  empty_control_pipe();
  _cleanup();
  _exit(status);
}

// The standard descriptors go back to what the daemon gave the task; those start-up never read
// are the program's own and stay as they are.
void restore_std_descriptors() {
  if (forked_child != 0) return;
  struct Restore {
    bool read;
    int from;
    int to;
    msgid::Takes<> failure_msg;
  };
  const Restore restores[] = {
      {descriptors_read.std_in, mp_stdin_desc, 0, msgid::num("0031-307")},
      {descriptors_read.std_out, mp_stdout_desc, 1, msgid::num("0031-304")},
      {descriptors_read.std_err, mp_stderr_desc, 2, msgid::num("0031-305")},
  };
  for (const Restore& r : restores) {
    if (r.read && dup2(r.from, r.to) == -1) _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, r.failure_msg);
  }
}

// A core signal is ending the task but the jump point is not this thread's: another thread is
// on its way to its re-raise (or gave up on it because this exit came first). Let that re-raise
// end the process; if it has not within a short while, end with 128 plus the signal.
[[noreturn]] void end_without_jump(int sig) {
  for (int waited = 0; waited < kSignalLockWaitMs; ++waited) {
    if (try_lock_word(&mp_sig_lock_atomic)) break;
    const timespec ms{0, 1000L * 1000};
    nanosleep(&ms, nullptr);
  }
  const timespec grace{0, kReraiseGraceNs};
  nanosleep(&grace, nullptr);
  empty_pipe_and_end(128 + sig, Writes::kBounded);
}

[[noreturn]] void core_path(int sig) {
  if (mp_corefile_format != nullptr && strcmp(mp_corefile_format, "STDERR") != 0) {
    pm_make_coredir();
  }
  if (jump_point_is_mine()) longjmp(jmp_Context, jmp_Value);
  end_without_jump(sig);
}

// The exit request and the daemon's answer; the exit goes on whatever the answer. sig is the
// exit_signal the handler read on entry, 0 on this path.
void exit_request(int sig) {
  use_exit = 1;
  __atomic_store_n(&second_exit, 1, __ATOMIC_RELEASE);
  exit_prof();
  use_exit = 0;

  // From here until the answer is read a signal may end the task at once.
  exit_awaits_daemon();
  // The exit request is a strict exchange like any other: it waits for one that another thread
  // has in flight, which would otherwise read the exit's answer (or the exit its answer).
  if (!services::lock_for_exit(kLibraryLockWaitMs)) {
    exit_done_awaiting();
    _sayDebug_noX(1, "SSM_EXIT_REQ not sent: another request kept the library lock");
    close_catalog_once();
    return;
  }
  _sayDebug_noX(1, "Sending SSM_EXIT_REQ");
  const wait::StrictReply reply = wait::strict_exchange(
      ssm::exit_request(sig), taskid, {SSM_CONTROL, kExitAnswer}, wait::LibraryLock::kNone);
  zul_unlock();
  exit_done_awaiting();
  switch (reply.stage) {
    case wait::StrictStage::kReplied:
    case wait::StrictStage::kWaitFailed:  // the wait has reported itself
      break;
    case wait::StrictStage::kSendFailed:
      _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgid::num("0031-338"));
      _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgid::num("0031-619"),
                      strerror(reply.code == frame::kNoMemory ? ENOMEM : reply.code));
      break;
    case wait::StrictStage::kReturnFailed:
      // A reply owed to another thread could not go back; the exit does not wait for its own.
      _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgid::num("0031-674"), reply.code);
      break;
    case wait::StrictStage::kReadFailed:
    case wait::StrictStage::kWrongType:
      // -1 when no message could be read at all.
      printf("Subtype is %d\n", reply.stage == wait::StrictStage::kReadFailed ? -1 : reply.type);
      fflush(stdout);
      _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgid::num("0031-335"));
      break;
  }
  close_catalog_once();
}

}  // namespace
}  // namespace zul

ZUL_EXPORT int _cleanup(void) { return 0; }

ZUL_EXPORT void pm_atexit(int status, void* /*arg*/) {
  using namespace zul;
  // A thread whose exit races a signal's end stops here, before it touches anything.
  exit_begins();
  hold_other_exits(status);
  if (pm_exit_value == -1) pm_exit_value = status;
  restore_std_descriptors();
  // Read once: a signal taken meanwhile changes the variable, never the path chosen here.
  const int sig = __atomic_load_n(&exit_signal, __ATOMIC_ACQUIRE);

  if (__atomic_fetch_add(&exit_called, 1, __ATOMIC_ACQ_REL) > 0) {
    close_catalog_once();
    empty_pipe_and_end(128 + sig, Writes::kBlocking);
  }
  if (sig == -1) {
    // Start-up never completed: the daemon hears nothing, the status says it all.
    close_catalog_once();
    empty_pipe_and_end(-1, Writes::kBlocking);
  }

  // The exit request waits for an exchange in flight rather than taking the lock from it.
  const bool asks_daemon =
      sig == 0 && pm_exit_value != 1 && pm_exit_value <= 127 && forked_child == 0;
  if (!asks_daemon) zul_unlock_all();
  const Writes writes = sig > 0 ? Writes::kBounded : Writes::kBlocking;
  flush_std_streams(writes);

  if (sig == 0) {
    _sayMessage_noX(ZUL_SEV_INFO, zul_cat, msgid::num("0031-306"), pm_exit_value);
    if (pm_exit_value == 1 || pm_exit_value > 127) empty_pipe_and_end(pm_exit_value, writes);
    // The exit request speaks for the task; a forked child's exit is its own business.
    if (asks_daemon) exit_request(sig);
    return;
  }
  if (is_core_signal(sig)) core_path(sig);
  if (sig == SIGPWR) {
    if (mp_corefile_format != nullptr) core_path(sig);
    empty_pipe_and_end(128 + SIGPWR, writes);
  }
  _sayDebug_noX(1, "Calling _exit from pm_atexit for default: exit_signal case...");
  empty_pipe_and_end(128 + sig, writes);
}
