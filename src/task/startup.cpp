// Task start-up: what the loader's call of mp_main does, step by step, and pm_addarg.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "channel/payloads.h"
#include "common/decimal.h"
#include "common/export.h"
#include "messages/msgid_ranges.h"
#include "platform/alloc.h"
#include "task/initial_argc.h"
#include "task/task_env.h"
#include "task/task_life.h"
#include "task/thread_placement.h"
#include "zul/channel.h"
#include "zul/messages.h"
#include "zul/platform.h"
#include "zul/settings.h"
#include "zul/task.h"

ZUL_EXPORT_VAR constinit sigset_t always_block_set{};
ZUL_EXPORT_VAR constinit pthread_t async_sig_thread{};
ZUL_EXPORT_VAR constinit pthread_attr_t async_sig_thread_attr{};
ZUL_EXPORT_VAR constinit pthread_mutex_t mpm_lock_mutex = PTHREAD_MUTEX_INITIALIZER;
ZUL_EXPORT_VAR constinit pthread_cond_t mpm_lock_cond = PTHREAD_COND_INITIALIZER;
ZUL_EXPORT_VAR constinit int mpm_async_ready = 0;
ZUL_EXPORT_VAR constinit struct timespec timeout = {0, 0};

namespace zul {

constinit DescriptorsRead descriptors_read{};
constinit int forked_child = 0;

namespace {

constexpr int kReadyWaitSeconds = 30;
// Bounds the yielding before the wait (a yield costs about a microsecond).
constexpr int kReadyYields = 1000;

// The signals start-up blocks for the signal thread, in the order they are added.
constexpr int kAsyncSignals[] = {SIGQUIT, SIGPWR, SIGTERM, SIGHUP, SIGINT};

// The asynchronous signals that start-up blocked and the program had not. A forked child has
// no signal thread to take them, so it gets them unblocked again: a helper started with
// fork and exec can be ended by SIGTERM like any process.
constinit sigset_t g_unblock_in_child{};
constinit bool g_atfork_registered = false;

void restore_mask_in_child() {
  forked_child = 1;
  pthread_sigmask(SIG_UNBLOCK, &g_unblock_in_child, nullptr);
}

// The task number and the descriptors the daemon prepared, in this order; the first one
// missing ends start-up.
struct DescriptorVar {
  const char* name;
  int* value;
  bool* read;
};

bool read_task_variables() noexcept {
  taskid = decimal::read_leading(getenv("MP_CHILD"));
  const DescriptorVar vars[] = {
      {"MP_PIPE_IN", &mp_cntl_pipe_in, &descriptors_read.pipe_in},
      {"MP_PIPE_OUT", &mp_cntl_pipe_out, nullptr},
      {"MP_STDIN_DESC", &mp_stdin_desc, &descriptors_read.std_in},
      {"MP_STDOUT_DESC", &mp_stdout_desc, &descriptors_read.std_out},
      {"MP_STDERR_DESC", &mp_stderr_desc, &descriptors_read.std_err},
  };
  for (const DescriptorVar& v : vars) {
    const char* text = getenv(v.name);
    if (text == nullptr) {
      _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgid::num("0031-330"), v.name);
      return false;
    }
    *v.value = decimal::read_leading(text);
    if (v.read != nullptr) *v.read = true;
    if (v.value == &mp_cntl_pipe_out) child_ip_addr = 0;
  }
  return true;
}

void fill_mp_env() noexcept {
  mp_env[task_env::kTaskCount] = mp_procs;
  mp_env[task_env::kTaskNumber] = taskid;
  for (int i = task_env::kFirstNotSet; i <= task_env::kLastNotSet; ++i) {
    mp_env[i] = task_env::kNotSet;
  }
  mp_env[task_env::kCleared] = 0;
}

// Every thread created from here on inherits the block, so only the signal thread takes
// these signals.
void block_async_signals() noexcept {
  sigemptyset(&always_block_set);
  for (int sig : kAsyncSignals) {
    if (_mp_nocatch[sig] == 0) sigaddset(&always_block_set, sig);
  }
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &always_block_set, &before);
  sigemptyset(&g_unblock_in_child);
  for (int sig : kAsyncSignals) {
    if (sigismember(&always_block_set, sig) == 1 && sigismember(&before, sig) == 0) {
      sigaddset(&g_unblock_in_child, sig);
    }
  }
  if (!g_atfork_registered) {
    g_atfork_registered = pthread_atfork(nullptr, nullptr, restore_mask_in_child) == 0;
  }
}

constinit bool g_signal_thread_started = false;

// Runs after pm_atexit, at the end of an exit that goes back to the C library. The kernel then
// ends every thread of the process, and the process is over only once the signal thread, asleep
// in sigwait, has been woken and has run its end. Free to run anywhere, it is woken on an idle
// processor, which on a virtual machine is a halted one that an interrupt must wake first, and
// the task's parent waits for that; on the exiting thread's processor it ends right behind it.
// Not in a forked child, which has no signal thread.
void keep_signal_thread_beside_exit() {
  if (g_signal_thread_started && __atomic_load_n(&forked_child, __ATOMIC_ACQUIRE) == 0)
    placement::beside_caller(async_sig_thread);
}

// Starts the signal thread and waits until it has sent the process-id message, which must
// precede the start-up report. The wait is re-armed every 30 seconds and ends only when the
// thread is ready; a thread that cannot be created ends the task instead of leaving it waiting.
void start_signal_thread() noexcept {
  pthread_attr_init(&async_sig_thread_attr);
  pthread_attr_setdetachstate(&async_sig_thread_attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setscope(&async_sig_thread_attr, PTHREAD_SCOPE_SYSTEM);
  placement::start_beside_caller(&async_sig_thread_attr);

  pthread_mutex_init(&mpm_lock_mutex, nullptr);
  pthread_mutex_lock(&mpm_lock_mutex);
  pthread_cond_init(&mpm_lock_cond, nullptr);
  int rc = pthread_create(&async_sig_thread, &async_sig_thread_attr, pm_async_thread, nullptr);
  // Where the placement itself is refused, the thread starts wherever it may.
  if (rc != 0 && placement::give_up(&async_sig_thread_attr))
    rc = pthread_create(&async_sig_thread, &async_sig_thread_attr, pm_async_thread, nullptr);
  if (rc != 0) {
    pthread_mutex_unlock(&mpm_lock_mutex);
    char text[160];
    snprintf(text, sizeof text, "cannot create the signal thread: %s", strerror(rc));
    _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgid::num("0031-619"), text);
    exit(1);
  }
  g_signal_thread_started = true;
  // The wait's deadline is set before the first test of the flag, as for every timed wait
  // that follows: the yielding below usually finds the thread ready, and `timeout` still
  // holds the deadline the wait had.
  timeout.tv_sec = time(nullptr) + kReadyWaitSeconds;
  timeout.tv_nsec = 0;
  // The new thread usually runs on this processor and is ready within some tens of
  // microseconds: yielding to it first saves start-up a sleep and a wake-up.
  pthread_mutex_unlock(&mpm_lock_mutex);
  for (int i = 0; i < kReadyYields && __atomic_load_n(&mpm_async_ready, __ATOMIC_ACQUIRE) == 0;
       ++i) {
    sched_yield();
  }
  pthread_mutex_lock(&mpm_lock_mutex);
  while (mpm_async_ready == 0) {
    timeout.tv_sec = time(nullptr) + kReadyWaitSeconds;
    timeout.tv_nsec = 0;
    pthread_cond_timedwait(&mpm_lock_cond, &mpm_lock_mutex, &timeout);
  }
  pthread_mutex_unlock(&mpm_lock_mutex);
  _sayDebug_noX(4, "pm_main, wake up from timed cond wait");
}

// Replaces the process by the launcher. An interval timer survives exec: the profiling
// run-time of a profiled program has the profiling timer running already, and its signal,
// whose handler exec resets, would kill the launcher. The timer stops across the exec and runs
// on if the exec fails and the program goes on by itself. Returns the exec's error number.
int exec_launcher(char** argv) noexcept {
  const itimerval stopped{};
  itimerval profiling{};
  const bool paused = setitimer(ITIMER_PROF, &stopped, &profiling) == 0;
  execvp(argv[0], argv);
  const int err = errno;
  if (paused) setitimer(ITIMER_PROF, &profiling, nullptr);
  return err;
}

// A program that could not be made a job runs as a plain process that no daemon started, and
// its exit ends it with status 255 whatever it returns: without this line nothing would say why.
void say_no_launcher(const char* program, int err) noexcept {
  if (err == ENOENT) {
    fprintf(stderr,
            "%s: not run as a job: the launcher zul is not on the PATH; the program runs on "
            "its own and ends with status 255\n",
            program);
  } else {
    fprintf(stderr,
            "%s: not run as a job: the launcher zul cannot be run (%s); the program runs on "
            "its own and ends with status 255\n",
            program, strerror(err));
  }
}

void sleep_if_asked() noexcept {
  const char* text = getenv("MP_CHILD_SLEEP");
  if (text == nullptr) return;
  fprintf(stderr, "User program about to sleep in mp_main() for %s seconds...\n", text);
  fflush(stderr);
  const int seconds = decimal::read_leading(text);
  if (seconds > 0) sleep(static_cast<unsigned>(seconds));
}

}  // namespace

void start_task(int argc, char** argv, char** envp) noexcept {
  // Looked for before anything changes the environment that follows the vector.
  long* const initial_argc = find_initial_argc(argc, argv, envp);
  allocate_reserve();
  if (getenv("LANG") == nullptr) pm_putenv("LANG", "C");
  if (getenv("NLSPATH") == nullptr) pm_putenv("NLSPATH", "/usr/share/locale/%L/%N");
  sleep_if_asked();
  core_dir_created = 0;
  pm_exit_value = -1;

  zul_cat = initMessage_noX(catname, 1, zul_msgtbl);
  setMessageDestination_noX(ZUL_MSG_TO_STDERR, ZUL_MSG_DEST_REPLACE);

  // Registered first, so that it runs last (see keep_signal_thread_beside_exit); without it
  // an exit only takes longer.
  atexit(keep_signal_thread_beside_exit);
  if (on_exit(pm_atexit, nullptr) != 0) {
    const int err = errno;
    _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgid::num("0031-110"));
    _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgid::num("0031-619"), strerror(err));
  }

  if (getenv("MP_CHILD") == nullptr) {
    // Not started by a daemon: run the program as a job through the launcher. If there is no
    // launcher, the program runs on its own.
    pm_addarg(&argc, &argv, "zul");
    const int err = exec_launcher(argv);
    say_no_launcher(argc > 1 && argv[1] != nullptr ? argv[1] : "zul", err);
    // Nothing refers to the launcher's vector once its exec failed: main gets the loader's.
    free(argv[0]);
    free(argv);
    return;
  }

  enter_profdir_when_exiting();
  if (!read_task_variables()) exit(1);

  if (restartenabling == 0) {
    pm_parse_args(&argc, argv, 1);
    if (initial_argc != nullptr) *initial_argc = argc;
    pm_set_msglevels(mp_infolevel);
    fill_mp_env();
    pm_setup_child_sig();
    block_async_signals();
    start_signal_thread();
  }

  if (ssm::send(mp_cntl_pipe_out, ssm::startup_report(), taskid) != 0) exit(1);
  _sayDebug_noX(1, "mp_euilib is <%s>", mp_euilib != nullptr ? mp_euilib : "(null)");

  const char* chkpt = getenv("CHKPT_STATE");
  if (chkpt == nullptr || strcmp(chkpt, "restart") != 0) {
    // The signal thread is running and may set it at any moment.
    __atomic_store_n(&exit_signal, 0, __ATOMIC_RELEASE);
  }

  setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
}

}  // namespace zul

ZUL_EXPORT void pm_addarg(int* argc, char*** argv, const char* text) {
  const int n = *argc;
  char** grown = zul::allocate_array<char*>(static_cast<size_t>(n) + 2, ZUL_SITE);
  grown[0] = zul::duplicate(text, ZUL_SITE);
  for (int i = 0; i < n; ++i) grown[i + 1] = (*argv)[i];
  grown[n + 1] = nullptr;
  *argc = n + 1;
  *argv = grown;
}
