// Runs one per-task directory operation the way the end of a task does and reports what it
// left behind, one "name=value" line each, on standard output:
//   dirs_prog core|prof|exitprof SETTING TASK     (SETTING "-" leaves the setting unset)
// "exitprof" calls exit_prof from an exit handler registered in main, which runs before the
// profiling run-time's own (registered before main), just as the library's exit handler does.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zul/zul.h"

namespace {

void report(int result) {
  char cwd[8192];
  printf("result=%d\ncwd=%s\n", result, getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
  printf("created=%d\nnewdir=%s\ncurdir=%s\n", core_dir_created, newdirname, curdirname);
  fflush(stdout);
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
