/* Ranks reach MPI_Barrier up to 2 s apart; none may leave it before the last arrived. */
#include <mpi.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  int rank, size;
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  MPI_Barrier(MPI_COMM_WORLD);
  const double start = now();
  /* The last rank arrives 2 s after the start, the others spread before it. */
  const double delay = size == 1 ? 2.0 : 2.0 * rank / (size - 1);
  usleep((useconds_t)(delay * 1e6));
  MPI_Barrier(MPI_COMM_WORLD);
  const double waited = now() - start;
  printf("barrier %d %s\n", rank, waited >= 1.9 ? "ok" : "LEFT EARLY");
  MPI_Finalize();
  return waited >= 1.9 ? 0 : 1;
}
