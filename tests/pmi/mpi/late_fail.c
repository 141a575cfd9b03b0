/* Every rank finalizes; then the last rank exits with status 3 at once while rank 0 still
   works for a second and prints a line: that line must not be lost to the other's failure. */
#include <mpi.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int rank, size;
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  MPI_Finalize();
  if (rank == size - 1) return 3;
  sleep(1);
  printf("rank %d after finalize\n", rank);
  return 0;
}
