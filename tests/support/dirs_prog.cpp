// Runs one per-task directory operation the way the end of a task does and reports what it
// left behind, one "name=value" line each, on standard output:
//   dirs_prog core|deepcore|prof|exitprof SETTING TASK   (SETTING "-" leaves the setting unset)
// "exitprof" calls exit_prof from an exit handler registered in main.
// "deepcore" is "core" from a current directory too deep for the kernel to name (see below).
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zul/zul.h"

namespace {

void report(int result) {
  char cwd[8192];
  printf("result=%d\ncwd=%s\n", result, getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
  printf("created=%d\nnewdir=%s\ncurdir=%s\n", core_dir_created, newdirname, curdirname);
  fflush(stdout);
}

// Kills the process at any open other than of a path handle (O_PATH, which reads nothing and
// is how the directories are walked). Opening a directory for reading is what the C library's
// getcwd falls back to when the kernel cannot name the current directory, and that walk
// allocates: nothing a fault signal's handler may do. False when the filter cannot be
// installed.
bool forbid_open() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // openat's flags: the low half of its third argument (both targets are little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_PATH, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// pm_make_coredir from a current directory whose path is longer than a page, in a child that
// may not open anything. The child reports what it made; the deep tree is removed again here.
int deep_core(char* setting) {
  constexpr int kLevels = 25;  // 25 components of 200 characters: well past a page
  char component[201];
  memset(component, 'd', 200);
  component[200] = '\0';
  for (int i = 0; i < kLevels; ++i) {
    if (mkdir(component, 0700) != 0 || chdir(component) != 0) return 3;
  }
  fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);
    const int filtered = forbid_open() ? 1 : 0;
    mp_coredir = setting;
    const int result = pm_make_coredir();
    // Entered: "." is the directory made, seen from its parent.
    char made[300];
    snprintf(made, sizeof made, "../%s.%d", setting != nullptr ? setting : "coredir", taskid);
    struct stat here {}, there {};
    const bool entered = stat(".", &here) == 0 && stat(made, &there) == 0 &&
                         here.st_dev == there.st_dev && here.st_ino == there.st_ino;
    printf("filtered=%d\nresult=%d\nentered=%d\n", filtered, result, entered ? 1 : 0);
    printf("created=%d\nnewdir=%s\ncurdir=%s\n", core_dir_created, newdirname, curdirname);
    fflush(stdout);
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) status = -1;
  if (WIFSIGNALED(status)) printf("killed=%d\n", WTERMSIG(status));
  char made[300];
  snprintf(made, sizeof made, "%s.%d", setting != nullptr ? setting : "coredir", taskid);
  rmdir(made);
  for (int i = 0; i < kLevels; ++i) {
    if (chdir("..") != 0 || rmdir(component) != 0) return 4;
  }
  return 0;
}

void at_end() {
  exit_prof();
  report(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  // Diagnostics as a task prints them: from the catalog NLSPATH names, on standard error.
  zul_cat = initMessage_noX(catname, 1, zul_msgtbl);
  setMessageDestination_noX(ZUL_MSG_TO_STDERR, ZUL_MSG_DEST_REPLACE);
  char* setting = strcmp(argv[2], "-") == 0 ? nullptr : argv[2];
  taskid = atoi(argv[3]);
  if (strcmp(argv[1], "core") == 0) {
    mp_coredir = setting;
    report(pm_make_coredir());
  } else if (strcmp(argv[1], "deepcore") == 0) {
    return deep_core(setting);
  } else if (strcmp(argv[1], "prof") == 0) {
    mp_profdir = setting;
    report(pm_make_profdir());
  } else if (strcmp(argv[1], "exitprof") == 0) {
    mp_profdir = setting;
    atexit(at_end);
  } else {
    return 2;
  }
  return 0;
}
