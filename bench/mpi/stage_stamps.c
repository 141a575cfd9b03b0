/* A preload for MPI programs that stamps the stages of MPICH's start-up and end: its calls into
 * hwloc and UCX, MPI_Init and MPI_Finalize, and the first word of each PMI line it writes
 * ("W:cmd=...") and reads ("R:cmd=..."). At the process's end the stamps (seconds since the
 * epoch, one "TIME STAGE" line each) go to STAGE_STAMPS_DIR/stamps.PID. Used by
 * bench/mpi/stages.sh; not part of any build.
 *   cc -O2 -shared -fPIC -o stage_stamps.so stage_stamps.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static char stamps[1 << 16];
static int used;
static int pmi_fd = -2;

static void stamp(const char* what, const char* word, size_t word_len) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  if (used > (int)sizeof stamps - 128) return;
  used += snprintf(stamps + used, sizeof stamps - (size_t)used, "%ld.%09ld %s%.*s\n", (long)t.tv_sec,
                   t.tv_nsec, what, (int)word_len, word);
}

__attribute__((constructor(101))) static void on_start(void) {
  const char* fd = getenv("PMI_FD");
  pmi_fd = fd ? atoi(fd) : -1;
  stamp("exec", "", 0);
}

__attribute__((destructor)) static void on_end(void) {
  stamp("exit", "", 0);
  const char* dir = getenv("STAGE_STAMPS_DIR");
  char name[512];
  snprintf(name, sizeof name, "%s/stamps.%d", dir ? dir : "/tmp", (int)getpid());
  const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  if (write(fd, stamps, (size_t)used) != used) unlink(name);
  close(fd);
}

/* The first word of a PMI line, at most 30 bytes. */
static size_t first_word(const void* line, size_t n) {
  const size_t w = strcspn(line, " \n");
  return w < n && w < 30 ? w : (n < 30 ? n : 30);
}

ssize_t write(int fd, const void* buf, size_t n) {
  static ssize_t (*real)(int, const void*, size_t);
  if (!real) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  if (fd == pmi_fd && n > 0) stamp("W:", buf, first_word(buf, n));
  return real(fd, buf, n);
}

ssize_t read(int fd, void* buf, size_t n) {
  static ssize_t (*real)(int, void*, size_t);
  if (!real) real = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  const ssize_t r = real(fd, buf, n);
  if (fd == pmi_fd && r > 0) stamp("R:", buf, first_word(buf, (size_t)r));
  return r;
}

/* Each wrapped call is stamped on the way in ("NAME+") and out ("NAME-"). */
#define STAMPED(ret, name, params, args)                              \
  ret name params {                                                   \
    static ret(*real) params;                                         \
    if (!real) real = (ret(*) params)dlsym(RTLD_NEXT, #name);         \
    stamp(#name "+", "", 0);                                          \
    ret r = real args;                                                \
    stamp(#name "-", "", 0);                                          \
    return r;                                                         \
  }

STAMPED(int, MPI_Init, (int* argc, char*** argv), (argc, argv))
STAMPED(int, MPI_Finalize, (void), ())
STAMPED(int, hwloc_topology_load, (void* topology), (topology))
STAMPED(int, ucp_init_version, (unsigned a, unsigned b, const void* p, const void* c, void** h), (a, b, p, c, h))
STAMPED(int, ucp_worker_create, (void* c, const void* p, void** w), (c, p, w))
STAMPED(int, ucp_ep_create, (void* w, const void* p, void** e), (w, p, e))
