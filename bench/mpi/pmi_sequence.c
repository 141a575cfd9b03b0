/* The PMI-1 exchange MPICH's MPI_Init and MPI_Finalize make when every rank is on one node,
 * replayed without MPI: what a launcher and its PMI server cost by themselves. Each rank asks
 * what MPICH asks, in its order and with values of its sizes (a 36-byte segment name from
 * rank 0, a 430-byte address from each rank), and checks every reply. Without PMI_FD it is a
 * singleton and asks nothing. Exits 0 when every reply was as expected, else 1 with the reason
 * on standard error. */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int fd = -1, rank = -1, size = 0;
static char kvsname[256];

static void die(const char* why, const char* line) {
  fprintf(stderr, "pmi_sequence %d: %s%s%s\n", rank, why, line ? ": " : "", line ? line : "");
  exit(1);
}

/* Sends one request and reads its one reply line (the client never has two in flight). */
static void ask(const char* request, char* reply, size_t room) {
  const size_t n = strlen(request);
  if (write(fd, request, n) != (ssize_t)n) die("cannot write a request", request);
  size_t got = 0;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) die("no reply within 20 s to", request);
    const ssize_t r = read(fd, reply + got, room - 1 - got);
    if (r <= 0) die("the socket ended before the reply to", request);
    got += (size_t)r;
    reply[got] = '\0';
    if (memchr(reply, '\n', got)) return;
    if (got == room - 1) die("a reply longer than the client takes", reply);
  }
}

/* Asks and checks that the reply starts with `expect` and does not carry a non-zero rc. */
static void expect(const char* request, const char* expected, char* reply, size_t room) {
  ask(request, reply, room);
  if (strncmp(reply, expected, strlen(expected)) != 0 || (strstr(reply, " rc=") && !strstr(reply, " rc=0")))
    die("unexpected reply", reply);
}

static void barrier(void) {
  char reply[1024];
  expect("cmd=barrier_in\n", "cmd=barrier_out", reply, sizeof reply);
}

static void put(const char* key, const char* value) {
  char request[1024], reply[1024];
  snprintf(request, sizeof request, "cmd=put kvsname=%s key=%s value=%s\n", kvsname, key, value);
  expect(request, "cmd=put_result", reply, sizeof reply);
}

static void get(const char* key, const char* value) {
  char request[1024], reply[1024];
  snprintf(request, sizeof request, "cmd=get kvsname=%s key=%s\n", kvsname, key);
  expect(request, "cmd=get_result", reply, sizeof reply);
  const char* at = strstr(reply, "value=");
  if (value && (!at || strncmp(at + 6, value, strlen(value)) != 0)) die("a get gave another value", reply);
}

/* A value like an address: hex digits that say whose it is. */
static void address_of(int r, char* out, size_t len) {
  for (size_t i = 0; i < len; ++i) out[i] = "0123456789ABCDEF"[(r + (int)i) & 15];
  out[len] = '\0';
}

int main(void) {
  const char* fd_text = getenv("PMI_FD");
  if (!fd_text) return 0;
  fd = atoi(fd_text);
  rank = atoi(getenv("PMI_RANK") ? getenv("PMI_RANK") : "-1");
  size = atoi(getenv("PMI_SIZE") ? getenv("PMI_SIZE") : "0");
  if (rank < 0 || size < 1) die("PMI_RANK or PMI_SIZE missing", NULL);

  char reply[1024], key[64], value[512];
  expect("cmd=init pmi_version=1 pmi_subversion=1\n", "cmd=response_to_init", reply, sizeof reply);
  expect("cmd=get_maxes\n", "cmd=maxes", reply, sizeof reply);
  expect("cmd=get_appnum\n", "cmd=appnum", reply, sizeof reply);
  expect("cmd=get_my_kvsname\n", "cmd=my_kvsname", reply, sizeof reply);
  const char* name = strstr(reply, "kvsname=");
  if (!name) die("no kvsname in", reply);
  snprintf(kvsname, sizeof kvsname, "%.*s", (int)strcspn(name + 8, " \n"), name + 8);
  if (size > 1) get("PMI_process_mapping", "(vector,");

  /* The shared-memory segment: rank 0 names it, the others read the name. */
  barrier();
  const char* segment = "2F6465762F73686D2F6D706963685F736861725F746D70";
  if (rank == 0) put("-bcast-1-0", segment);
  barrier();
  if (rank != 0) get("-bcast-1-0", segment);

  /* Every rank's address, each read back once. */
  snprintf(key, sizeof key, "-allgather-shm-1-%d", rank);
  address_of(rank, value, 430);
  put(key, value);
  barrier();
  get(key, value);

  /* MPI_Finalize. */
  barrier();
  expect("cmd=finalize\n", "cmd=finalize_ack", reply, sizeof reply);
  close(fd);
  return 0;
}
