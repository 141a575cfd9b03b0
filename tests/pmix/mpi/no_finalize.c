/* Every rank starts MPI; the last one returns from main without finalizing it while the others
   finalize, which waits for all of them. */
#include <mpi.h>
#include <stdio.h>

int main(int argc, char** argv) {
  int rank, size;
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank == size - 1) {
    printf("rank %d leaves without MPI_Finalize\n", rank);
    return 0;
  }
  MPI_Finalize();
  return 0;
}
