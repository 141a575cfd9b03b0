/* The PMI-1 exchange MPICH's MPI_Init and MPI_Finalize make when every rank is on one node,
 * replayed without MPI: what a launcher and its PMI server cost by themselves. Each rank asks
 * what MPICH asks, in its order and with values of its sizes (a 36-byte segment name from
 * rank 0, a 430-byte address from each rank), and checks every reply. Without PMI_FD it is a
 * singleton and asks nothing. Exits 0 when every reply was as expected, else 1 with the reason
 * on standard error. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "../pmi_wire_client.h"

static int size = 0;
static char kvsname[256];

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
  pmi_program = "pmi_sequence";
  pmi_fd = atoi(fd_text);
  pmi_rank = atoi(getenv("PMI_RANK") ? getenv("PMI_RANK") : "-1");
  size = atoi(getenv("PMI_SIZE") ? getenv("PMI_SIZE") : "0");
  if (pmi_rank < 0 || size < 1) die("PMI_RANK or PMI_SIZE missing", NULL);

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
  if (pmi_rank == 0) put("-bcast-1-0", segment);
  barrier();
  if (pmi_rank != 0) get("-bcast-1-0", segment);

  /* Every rank's address, each read back once. */
  snprintf(key, sizeof key, "-allgather-shm-1-%d", pmi_rank);
  address_of(pmi_rank, value, 430);
  put(key, value);
  barrier();
  get(key, value);

  /* MPI_Finalize. */
  barrier();
  expect("cmd=finalize\n", "cmd=finalize_ack", reply, sizeof reply);
  close(pmi_fd);
  return 0;
}
