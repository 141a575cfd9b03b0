// A task program for the task-life tests, linked with the real libzul.so. It runs its
// arguments as a list of commands, in order:
//   exit N            exit(N)
//   return N          return N from main
//   print TEXT        TEXT to standard output, without a line feed
//   state             one line of the library's state after start-up
//   affinity          the number of threads, and of those that may not run where main's may
//   args              argc, then the argument vector main received up to argc ("(null)" for a
//                     null entry)
//   cwd-hook          at exit, before the library's exit handler, write the working directory
//   segv | abort      fault or abort
//   kill SIG          send SIG to the own process and wait for what follows
//   wait              sleep until something ends the task
//   readerless-file   leave text in the buffer of a stream on a pipe whose reader is closed
//   fork-term         fork + exec a sleeper, end it with SIGTERM, print how it ended
//   spawn-term        the same with posix_spawn and a mask without the library's signals
//   oom-race          two threads meet the out-of-memory rule at once (pm_addarg asked for an
//                     impossible vector), with a slow exit function of the program's in place
//   thread-segv       fault in a second thread while main waits
//   corefile-format F set mp_corefile_format to F, as an outside component may
//   hide-stdout       point descriptor 1 at /dev/null
//   reenter           run start-up again with restartenabling set, as an outside component may
//   fork-exit         fork a child that calls exit(0), wait for it, print its status
//   crash-hook        at exit, before the library's exit handler, fault
//   unknown-signal    call the common handler for SIGUSR1 as another component may, then print
//                     exit_signal and the signal lock
//   coredir           make and enter the core-file directory as another component may
//   file PATH TEXT    open PATH with fopen and write TEXT to it, leaving it in the buffer
//   stuck-stdout      point descriptor 1 at a pipe nobody reads and write to stdout until that
//                     blocks (holding the stream's lock), after "stuck" on standard error
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "zul/settings.h"
#include "zul/task.h"

extern char** environ;

// In sanitizer builds the signals and the exit belong to the library under test: the run-time
// keeps its hands off the fatal signals, and start-up's allocations that live as long as the
// process are not leaks.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:"
         "handle_abort=0:allow_user_segv_handler=1";
}
extern "C" const char* __tsan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:"
         "handle_abort=0";
}

namespace {

int g_argc = 0;
FILE* g_file = nullptr;  // never closed: what it holds is written at the end or lost

[[noreturn]] void stuck_stdout() {
  int p[2];
  if (pipe(p) != 0) _exit(98);
  fflush(stdout);
  dup2(p[1], 1);
  if (write(2, "stuck\n", 6) < 0) _exit(99);
  static char block[4096];
  memset(block, 'x', sizeof block);
  for (;;) fwrite(block, 1, sizeof block, stdout);
}

void write_cwd() {
  char dir[4200];
  std::string line = "cwd=";
  line += getcwd(dir, sizeof dir) != nullptr ? dir : "?";
  line += "\n";
  if (write(2, line.data(), line.size()) < 0) _exit(99);
}

// How many threads the process has, and how many of them may not run where main's thread may.
void print_affinity() {
  cpu_set_t main_mask, mask;
  if (sched_getaffinity(0, sizeof main_mask, &main_mask) != 0) return;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return;
  int threads = 0, same = 0;
  for (dirent* e; (e = readdir(d)) != nullptr;) {
    if (e->d_name[0] == '.') continue;
    ++threads;
    if (sched_getaffinity(atoi(e->d_name), sizeof mask, &mask) == 0 && CPU_EQUAL(&mask, &main_mask)) ++same;
  }
  closedir(d);
  printf("threads=%d differing=%d\n", threads, threads - same);
}

void print_state() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  printf(
      "exit_signal=%d taskid=%d env=%d,%d,%d,%d,%d,%d,%d,%d,%d term_blocked=%d "
      "int_blocked=%d in_always=%d,%d line_buffered=%d\n",
      exit_signal, taskid, mp_env[0], mp_env[1], mp_env[2], mp_env[3], mp_env[4], mp_env[5],
      mp_env[6], mp_env[7], mp_env[8], sigismember(&mask, SIGTERM), sigismember(&mask, SIGINT),
      sigismember(&always_block_set, SIGTERM), sigismember(&always_block_set, SIGINT),
      (stdout->_flags & 0x200) != 0);  // _IO_LINE_BUF
}

// Both threads ask pm_addarg for a vector of INT_MAX + 2 pointers, which an address-space limit
// of 1 GiB makes impossible on either build; they start together. The exit function stands
// for the program's own: a second thread running the exit at the same time would end the
// process before it has finished.
[[noreturn]] void oom_race() {
  const rlimit limit{1UL << 30, 1UL << 30};
  if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(96);
  atexit([] {
    usleep(50 * 1000);
    if (write(2, "exit function done\n", 19) < 0) _exit(99);
  });
  static int ready = 0;
  auto fail = [](void*) -> void* {
    __atomic_add_fetch(&ready, 1, __ATOMIC_ACQ_REL);
    while (__atomic_load_n(&ready, __ATOMIC_ACQUIRE) < 2) {
    }
    int count = INT_MAX;
    char** vector = nullptr;
    pm_addarg(&count, &vector, "x");
    _exit(95);  // the rule returned into the program
  };
  pthread_t a, b;
  pthread_create(&a, nullptr, fail, nullptr);
  pthread_create(&b, nullptr, fail, nullptr);
  for (;;) pause();
}

// Ends the sleeper child with SIGTERM and prints how it ended.
void terminate_and_report(pid_t child) {
  usleep(100 * 1000);
  kill(child, SIGTERM);
  int status = 0;
  for (int i = 0; i < 300 && waitpid(child, &status, WNOHANG) == 0; ++i) usleep(10 * 1000);
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    printf("child-signal=none\n");
    return;
  }
  printf("child-signal=%d\n", WIFSIGNALED(status) ? WTERMSIG(status) : -1);
}

void fork_term() {
  const pid_t child = fork();
  if (child == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  terminate_and_report(child);
}

// As the README shows it: the child's mask is this thread's without the library's signals.
void spawn_term() {
  posix_spawnattr_t attr;
  sigset_t mask;
  posix_spawnattr_init(&attr);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&always_block_set, sig) == 1) sigdelset(&mask, sig);
  }
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  char sleep_cmd[] = "sleep";
  char seconds[] = "30";
  char* args[] = {sleep_cmd, seconds, nullptr};
  pid_t child = -1;
  if (posix_spawn(&child, "/bin/sleep", nullptr, &attr, args, environ) != 0) {
    printf("child-signal=spawn-failed\n");
    return;
  }
  posix_spawnattr_destroy(&attr);
  terminate_and_report(child);
}

void* segv_thread(void*);

void crash_at_exit() { segv_thread(nullptr); }

// The store through a null pointer is the fault under test: the undefined-behaviour sanitizer
// must let it reach the hardware.
__attribute__((no_sanitize("undefined"))) void* segv_thread(void*) {
  volatile int* p = nullptr;
  *p = 1;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  g_argc = argc;
  for (int i = 1; i < argc; ++i) {
    const std::string cmd = argv[i];
    const char* arg = i + 1 < argc ? argv[i + 1] : "0";
    if (cmd == "exit") exit(atoi(arg));
    if (cmd == "return") return atoi(arg);
    if (cmd == "print") {
      fputs(arg, stdout);
      ++i;
    } else if (cmd == "flush") {
      fflush(stdout);
    } else if (cmd == "state") {
      print_state();
    } else if (cmd == "affinity") {
      print_affinity();
    } else if (cmd == "args") {
      printf("argc=%d\n", argc);
      for (int k = 0; k < argc; ++k) printf("arg%d=%s\n", k, argv[k] != nullptr ? argv[k] : "(null)");
    } else if (cmd == "cwd-hook") {
      atexit(write_cwd);
    } else if (cmd == "crash-hook") {
      atexit(crash_at_exit);
    } else if (cmd == "segv") {
      segv_thread(nullptr);
    } else if (cmd == "abort") {
      abort();
    } else if (cmd == "kill") {
      kill(getpid(), atoi(arg));
      ++i;
      for (;;) pause();
    } else if (cmd == "wait") {
      for (;;) pause();
    } else if (cmd == "fork-term") {
      fork_term();
    } else if (cmd == "spawn-term") {
      spawn_term();
    } else if (cmd == "corefile-format") {
      mp_corefile_format = strdup(arg);
      ++i;
    } else if (cmd == "hide-stdout") {
      fflush(stdout);
      dup2(open("/dev/null", O_WRONLY), 1);
    } else if (cmd == "reenter") {
      restartenabling = 1;
      mp_main(argc, argv, environ);
    } else if (cmd == "fork-exit") {
      const pid_t child = fork();
      if (child == 0) exit(0);
      int status = 0;
      waitpid(child, &status, 0);
      printf("child-exit=%d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    } else if (cmd == "readerless-file") {
      int ends[2];
      if (pipe(ends) != 0) return 97;
      close(ends[0]);
      g_file = fdopen(ends[1], "w");
      if (g_file == nullptr) return 97;
      fputs("nobody reads this", g_file);
    } else if (cmd == "file") {
      g_file = fopen(arg, "w");
      if (g_file == nullptr) return 97;
      fputs(i + 2 < argc ? argv[i + 2] : "", g_file);
      i += 2;
    } else if (cmd == "unknown-signal") {
      pm_child_sig_handler(SIGUSR1, nullptr, nullptr);
      printf("after exit_signal=%d lock=%d\n", exit_signal, mp_sig_lock_atomic);
    } else if (cmd == "coredir") {
      pm_make_coredir();
    } else if (cmd == "stuck-stdout") {
      stuck_stdout();
    } else if (cmd == "oom-race") {
      oom_race();
    } else if (cmd == "thread-segv") {
      pthread_t t;
      pthread_create(&t, nullptr, segv_thread, nullptr);
      for (;;) pause();
    }
  }
  fflush(stdout);
  return 0;
}
