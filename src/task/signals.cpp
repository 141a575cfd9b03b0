// Signal catching: which signals the library takes, the common handler every taken signal
// reaches, and the way a fatal signal ends the task (pm_exit_resig).
//
// pm_child_sig_handler and what it calls run inside signal handlers. Their own output is built
// by hand with itoa and written with write(2); the diagnostics and debug lines the handler
// prints go through the message output, as the task's users expect to see them.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/decimal.h"
#include "common/export.h"
#include "messages/msgid_ranges.h"
#include "platform/lock_word.h"
#include "task/task_env.h"
#include "task/task_life.h"
#include "zul/messages.h"
#include "zul/settings.h"
#include "zul/task.h"

ZUL_EXPORT_VAR constinit int mp_sig_lock_atomic = 0;
ZUL_EXPORT_VAR constinit int in_async_thread = 0;
ZUL_EXPORT_VAR constinit jmp_buf jmp_Context{};
ZUL_EXPORT_VAR constinit int jmp_Value = 0;
ZUL_EXPORT_VAR constinit int lwcf_handler_created = 0;
ZUL_EXPORT_VAR constinit sigset_t block_set{};

namespace zul {

constinit char _mp_nocatch[kNocatchEntries]{};

namespace {

// The task number of the debug lines, read again from MP_CHILD on every entry.
constinit int g_handler_task = 0;

// Whose jump point jmp_Context is: set by pm_exit_resig right before it calls exit.
constinit pthread_t g_jump_thread{};
constinit int g_jump_armed = 0;

// The thread that holds mp_sig_lock_atomic in the handler; 0 while no handler holds it.
constinit pthread_t g_lock_owner{};

enum class Action { kCatch, kDefault, kAbortDefault };

struct CaughtSignal {
  int sig;
  Action action;
  msgid::Takes<> failure_msg;  // printed when the action cannot be installed
};

// Installed in this order.
constexpr CaughtSignal kCaught[] = {
    {SIGILL, Action::kCatch, msgid::num("0031-039")},
    {SIGTRAP, Action::kCatch, msgid::num("0031-040")},
    {SIGABRT, Action::kCatch, msgid::num("0031-041")},
    {SIGFPE, Action::kCatch, msgid::num("0031-043")},
    {SIGBUS, Action::kCatch, msgid::num("0031-044")},
    {SIGSEGV, Action::kCatch, msgid::num("0031-045")},
    {SIGSYS, Action::kCatch, msgid::num("0031-046")},
    {SIGPIPE, Action::kDefault, msgid::num("0031-047")},
    {SIGALRM, Action::kDefault, msgid::num("0031-048")},
};

constexpr int kDebugLineWaitMs = 100;

// Appends text to the line being built in a fixed buffer, never past its end.
class LineBuffer {
 public:
  LineBuffer() { memset(buf_, 0, sizeof buf_); }
  LineBuffer& operator<<(const char* text) {
    while (*text != '\0' && len_ + 1 < sizeof buf_) buf_[len_++] = *text++;
    return *this;
  }
  LineBuffer& operator<<(int value) {
    char digits[12];
    itoa(value, digits);
    return *this << digits;
  }
  // Waits a short while at most for a reader that takes nothing: a signal that ends the task
  // must not wait for a full standard error.
  void write_to_stderr() const {
    pollfd writable{2, POLLOUT, 0};
    if (poll(&writable, 1, kDebugLineWaitMs) != 1) return;
    size_t done = 0;
    while (done < len_) {
      const ssize_t n = write(2, buf_ + done, len_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  char buf_[1024];
  size_t len_ = 0;
};

void write_entry_line(int sig) {
  LineBuffer line;
  line << "D1<L" << (mp_infolevel - 2) << ">: In pm_child_sig_handler, signal=" << sig
       << ", task=" << g_handler_task << "\n";
  line.write_to_stderr();
}

void write_leaving_line() {
  LineBuffer line;
  line << "D1<L" << (mp_infolevel - 2)
       << ">: In pm_child_sig_handler, clear lock, task=" << g_handler_task << "\n";
  line.write_to_stderr();
}

// The signal thread re-raises SIGQUIT or SIGPWR on itself: it stops waiting for it and lets
// the re-raise through.
void let_through_on_signal_thread(int sig) {
  sigdelset(&async_siglist, sig);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}

bool signal_lock_is_mine() {
  const pthread_t owner = __atomic_load_n(&g_lock_owner, __ATOMIC_ACQUIRE);
  return owner != pthread_t{} && pthread_equal(owner, pthread_self()) != 0;
}

// A signal caught while this very thread is ending the process under the signal lock (a fault
// in an exit hook that its exit runs): the lock would never come free. The process dies of the
// new signal with its default action, once the handler returns or the fault recurs.
void die_of(int sig) {
  struct sigaction current {};
  if (sigaction(sig, nullptr, &current) == 0) {
    current.sa_handler = SIG_DFL;
    sigaction(sig, &current, nullptr);
  }
  pthread_kill(pthread_self(), sig);
}

// SIGHUP, SIGTERM and SIGINT end the task with exit, unless an exit is under way already: one
// thread ends the process (ending.cpp). Whatever blocks on the way, the end comes within a
// bounded time.
[[noreturn]] void end_with(int status, EndClaim claim) {
  if (claim == EndClaim::kUnderWay) end_after_exit_under_way(status);
  arm_ending_limit(status);
  if (claim == EndClaim::kAtOnce) end_at_once(status);
  exit(status);
}

bool ends_by_exit(int sig) {
  return sig == SIGHUP || sig == SIGTERM || (sig == SIGINT && being_debugged() == 0);
}

}  // namespace

void arm_jump_point() noexcept {
  g_jump_thread = pthread_self();
  __atomic_store_n(&g_jump_armed, 1, __ATOMIC_RELEASE);
}

bool jump_point_is_mine() noexcept {
  return __atomic_load_n(&g_jump_armed, __ATOMIC_ACQUIRE) != 0 &&
         pthread_equal(g_jump_thread, pthread_self()) != 0;
}

}  // namespace zul

using zul::_mp_nocatch;

ZUL_EXPORT void itoa(int value, char* buffer) {
  buffer[zul::decimal::format_int(value, buffer)] = '\0';
}

ZUL_EXPORT int being_debugged(void) { return 0; }

ZUL_EXPORT int mp_setup_nocatch(char* table) {
  memset(table, 0, zul::kNocatchEntries);
  const char* text = getenv("MP_S_NOCATCH");
  if (text == nullptr) return 0;
  // Items between commas; empty ones are skipped, and each is read as a number from its start
  // (so a signal name reads as 0 and marks nothing).
  const char* p = text;
  while (*p != '\0') {
    if (*p == ',') {
      ++p;
      continue;
    }
    const int sig = zul::decimal::read_leading(p);
    if (sig >= 1 && sig <= zul::kHighestSignal) table[sig] = 1;
    while (*p != '\0' && *p != ',') ++p;
  }
  return 0;
}

ZUL_EXPORT void pm_setup_child_sig(void) {
  struct sigaction catch_action {};
  sigemptyset(&catch_action.sa_mask);
  catch_action.sa_sigaction = pm_child_sig_handler;
  catch_action.sa_flags = SA_SIGINFO | SA_RESTART;

  struct sigaction default_action {};
  sigemptyset(&default_action.sa_mask);
  default_action.sa_handler = SIG_DFL;
  default_action.sa_flags = SA_RESTART;

  mp_setup_nocatch(_mp_nocatch);
  sigemptyset(&block_set);
  sigaddset(&block_set, SIGTERM);

  const bool abort_default = getenv("MP_IGNORE_SIGABRT") != nullptr;
  for (const zul::CaughtSignal& c : zul::kCaught) {
    if (_mp_nocatch[c.sig] == 1) continue;
    zul::Action action = c.action;
    if (c.sig == SIGABRT && abort_default) action = zul::Action::kAbortDefault;
    const struct sigaction* chosen =
        action == zul::Action::kCatch ? &catch_action : &default_action;
    if (sigaction(c.sig, chosen, nullptr) != 0) {
      const int err = errno;
      _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, c.failure_msg);
      _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, zul::msgid::num("0031-619"), strerror(err));
    }
  }
}

ZUL_EXPORT void pm_child_sig_handler(int sig, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  zul::g_handler_task = zul::decimal::read_leading(getenv("MP_CHILD"));
  if (mp_infolevel > 2) zul::write_entry_line(sig);
  if (zul::signal_lock_is_mine()) {
    zul::die_of(sig);
    errno = saved_errno;
    return;
  }
  zul::take_lock_word(&mp_sig_lock_atomic, zul::kSignalLockRetryUs);
  __atomic_store_n(&zul::g_lock_owner, pthread_self(), __ATOMIC_RELEASE);
  // An exit under way keeps its own course: exit_signal stays as that exit read it.
  zul::EndClaim claim = zul::EndClaim::kExit;
  const bool ends = zul::ends_by_exit(sig);
  if (ends) {
    claim = zul::claim_end_for_signal();
    if (claim == zul::EndClaim::kUnderWay) zul::end_after_exit_under_way(128 + sig);
  }
  __atomic_store_n(&exit_signal, sig, __ATOMIC_RELEASE);
  const int status = 128 + sig;

  switch (sig) {
    case SIGHUP:
    case SIGTERM:
      // An empty core-file directory left from an earlier fault is no use to anyone.
      if (__atomic_load_n(&core_dir_created, __ATOMIC_ACQUIRE) != 0 &&
          __atomic_load_n(&lwcf_handler_created, __ATOMIC_ACQUIRE) == 0) {
        if (chdir(curdirname) == 0) rmdir(newdirname);
      }
      zul::end_with(status, claim);
    case SIGINT:
      if (!ends) break;  // under a debugger
      _sayMessage_noX(ZUL_SEV_INFO, zul_cat, zul::msgid::num("0031-032"));
      if (claim == zul::EndClaim::kExit) {
        _sayDebug_noX(1, "Calling exit() in pm_child_sig_handler for signal %d", sig);
      }
      zul::end_with(status, claim);
    case SIGQUIT:
      if (in_async_thread != 0) zul::let_through_on_signal_thread(SIGQUIT);
      pm_exit_resig(sig, status, info);
      break;
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
    case SIGSYS:
      pm_exit_resig(sig, status, info);
      break;
    case SIGPWR:
      if (mp_corefile_format != nullptr && in_async_thread != 0) {
        zul::let_through_on_signal_thread(SIGPWR);
      }
      pm_exit_resig(sig, status, info);
      break;
    default:
      _sayMessage_noX(ZUL_SEV_INFO, zul_cat, zul::msgid::num("0031-034"),
                      mp_env[zul::task_env::kTaskNumber], strsignal(sig));
      break;
  }

  __atomic_store_n(&exit_signal, 0, __ATOMIC_RELEASE);
  if (mp_infolevel > 2) zul::write_leaving_line();
  __atomic_store_n(&zul::g_lock_owner, pthread_t{}, __ATOMIC_RELEASE);
  zul::release_lock_word(&mp_sig_lock_atomic);
  errno = saved_errno;
}

ZUL_EXPORT void pm_exit_resig(int sig, int status, siginfo_t* /*info*/) {
  if (zul::is_core_signal(sig) && mp_corefile_format == nullptr &&
      __atomic_load_n(&core_dir_created, __ATOMIC_ACQUIRE) == 0) {
    pm_make_coredir();
  }
  // Only the handler changes: the re-raise below (or the fault recurring) then dies of the
  // signal, with a core file where the system makes one. Under a core-file format the action
  // belongs to whoever writes that format; but if it is still this library's own catch, the
  // signal would come straight back here for ever, so it goes back to the default too.
  struct sigaction current {};
  if (sigaction(sig, nullptr, &current) == 0) {
    const bool still_ours =
        (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == pm_child_sig_handler;
    if (mp_corefile_format == nullptr || still_ours) {
      current.sa_handler = SIG_DFL;
      sigaction(sig, &current, nullptr);
    }
  }
  if (mp_corefile_format == nullptr) {
    _sayDebug_noX(4, "Installed core file handler, signal=%d, task=%d", sig, zul::g_handler_task);
  }

  // sig and status live in memory across the jump.
  volatile int resend = sig;
  volatile int exit_status = status;
  if (_setjmp(jmp_Context) == 0) {
    jmp_Value = 0;
  } else {
    jmp_Value = 1;
  }
  _sayDebug_noX(4, "pm_exit_resig jmp_Value %d", jmp_Value);
  if (jmp_Value == 0) {
    // Once an exit has begun, another exit would run beside it: the fault recurs with the
    // default action instead (or the exit under way ends the task).
    if (__atomic_load_n(&zul::exit_called, __ATOMIC_ACQUIRE) == 0 && zul::exit_may_start()) {
      zul::arm_jump_point();
      exit(exit_status);
    }
    return;
  }
  _sayDebug_noX(4, "pm_exit_resig, resend signal %d", resend);
  pthread_kill(pthread_self(), resend);
}
