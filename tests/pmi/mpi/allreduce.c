/* The sum of all ranks, which every rank checks against n(n-1)/2. */
#include <mpi.h>
#include <stdio.h>

int main(int argc, char** argv) {
  int rank, size, sum = -1;
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  MPI_Allreduce(&rank, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  printf("allreduce %d %s\n", rank, sum == size * (size - 1) / 2 ? "ok" : "WRONG");
  MPI_Finalize();
  return sum == size * (size - 1) / 2 ? 0 : 1;
}
