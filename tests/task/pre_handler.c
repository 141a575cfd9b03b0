/* Loaded ahead of libzul.so: installs its own SIGTERM handler before the library starts, and
   reports on which thread the handler runs. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static void on_term(int sig) {
  char line[96];
  int n = snprintf(line, sizeof line, "pre-handler signal=%d on-main-thread=%d\n", sig,
                   (int)(syscall(SYS_gettid) == getpid()));
  if (write(2, line, (size_t)n) < 0) _exit(98);
}

__attribute__((constructor)) static void install(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_term;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, NULL);
  if (write(2, "pre-handler installed\n", 22) < 0) _exit(98);
}
