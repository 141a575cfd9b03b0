/* Every rank finalizes MPI; then the last one fails on its own with status 3. */
#include <mpi.h>
#include <stdio.h>

int main(int argc, char** argv) {
  int rank, size;
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  MPI_Finalize();
  if (rank == size - 1) {
    printf("rank %d fails after MPI_Finalize\n", rank);
    return 3;
  }
  return 0;
}
