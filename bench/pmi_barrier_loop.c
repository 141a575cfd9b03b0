/* A PMI-1 task for the barrier benchmarks, without MPI: puts PUTS values (1 by default) of BYTES
 * bytes each (MPICH puts one address of about 460 B), enters the PMI barrier, reads back the
 * next rank's last value, then enters ROUNDS more barriers and times them; finalizes. Rank 0 prints
 *   barriers ROUNDS total_us T per_barrier_us P
 * on standard output (T from the first timed barrier_in to the last barrier_out). Every reply is
 * checked; exits 1 with the reason on standard error otherwise.
 *   pmi_barrier_loop BYTES ROUNDS [PUTS] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "pmi_wire_client.h"

/* The value rank r puts: its number, then letters up to bytes in all. */
static void value_of(int r, char* out, size_t bytes) {
  const int n = snprintf(out, bytes + 1, "%d-", r);
  for (size_t i = (size_t)n; i < bytes; ++i) out[i] = (char)('a' + (r + (int)i) % 26);
  out[bytes] = '\0';
}

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

int main(int argc, char** argv) {
  pmi_program = "pmi_barrier_loop";
  /* A barrier of thousands of tasks on one machine may take a while. */
  pmi_reply_limit_ms = 120000;
  if (argc != 3 && argc != 4) die("usage: pmi_barrier_loop BYTES ROUNDS [PUTS]", NULL);
  const size_t bytes = (size_t)atol(argv[1]);
  const int rounds = atoi(argv[2]);
  const int values = argc == 4 ? atoi(argv[3]) : 1;
  if (bytes < 16 || bytes > 900 || rounds < 0 || values < 1 || values > 1000)
    die("BYTES must be 16 to 900, ROUNDS 0 or more, PUTS 1 to 1000", NULL);
  const char* fd_text = getenv("PMI_FD");
  if (!fd_text || !getenv("PMI_RANK") || !getenv("PMI_SIZE")) die("PMI_FD, PMI_RANK or PMI_SIZE unset", NULL);
  pmi_fd = atoi(fd_text);
  pmi_rank = atoi(getenv("PMI_RANK"));
  const int size = atoi(getenv("PMI_SIZE"));
  if (pmi_rank < 0 || size < 1) die("PMI_RANK or PMI_SIZE out of range", NULL);

  char reply[2048], request[2048], value[1024], want[1024], kvsname[256];
  expect("cmd=init pmi_version=1 pmi_subversion=1\n", "cmd=response_to_init", reply, sizeof reply);
  expect("cmd=get_my_kvsname\n", "cmd=my_kvsname", reply, sizeof reply);
  const char* name = strstr(reply, "kvsname=");
  if (!name) die("no kvsname in", reply);
  snprintf(kvsname, sizeof kvsname, "%.*s", (int)strcspn(name + 8, " \n"), name + 8);

  value_of(pmi_rank, value, bytes);
  for (int k = 0; k < values; ++k) {
    snprintf(request, sizeof request, "cmd=put kvsname=%s key=addr-%d-%d value=%s\n", kvsname, pmi_rank, k, value);
    expect(request, "cmd=put_result", reply, sizeof reply);
  }
  expect("cmd=barrier_in\n", "cmd=barrier_out", reply, sizeof reply);
  const int next = (pmi_rank + 1) % size;
  snprintf(request, sizeof request, "cmd=get kvsname=%s key=addr-%d-%d\n", kvsname, next, values - 1);
  expect(request, "cmd=get_result", reply, sizeof reply);
  value_of(next, want, bytes);
  const char* got = strstr(reply, "value=");
  if (!got || strncmp(got + 6, want, bytes) != 0) die("the next rank's value is wrong", reply);

  const double start = now_us();
  for (int i = 0; i < rounds; ++i) expect("cmd=barrier_in\n", "cmd=barrier_out", reply, sizeof reply);
  const double total = now_us() - start;
  if (pmi_rank == 0)
    printf("barriers %d total_us %.0f per_barrier_us %.1f\n", rounds, total, rounds ? total / rounds : 0.0);
  expect("cmd=finalize\n", "cmd=finalize_ack", reply, sizeof reply);
  return 0;
}
