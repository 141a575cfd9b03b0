/* Rank 0 reads its standard input to its end after MPI's start-up and says how many bytes and
   lines came; the others wait for it. */
#include <mpi.h>
#include <stdio.h>

int main(int argc, char** argv) {
  int rank;
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  if (rank == 0) {
    long bytes = 0, lines = 0;
    for (int c; (c = getchar()) != EOF; ++bytes) lines += c == '\n';
    printf("rank 0 read %ld bytes in %ld lines\n", bytes, lines);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  MPI_Finalize();
  return 0;
}
