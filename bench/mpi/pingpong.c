/* An 8-byte ping-pong between ranks 0 and 1 once the job runs; rank 0 prints how long it took.
 * Other ranks only wait at the end.
 *   pingpong [ROUND_TRIPS]   (default 20000) */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  int rank, size;
  char message[8] = {0};
  MPI_Init(&argc, &argv);
  const int trips = argc > 1 ? atoi(argv[1]) : 20000;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  MPI_Barrier(MPI_COMM_WORLD);
  const double start = MPI_Wtime();
  if (size >= 2 && rank < 2) {
    for (int i = 0; i < trips; ++i) {
      if (rank == 0) {
        MPI_Send(message, 8, MPI_BYTE, 1, 0, MPI_COMM_WORLD);
        MPI_Recv(message, 8, MPI_BYTE, 1, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      } else {
        MPI_Recv(message, 8, MPI_BYTE, 0, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        MPI_Send(message, 8, MPI_BYTE, 0, 0, MPI_COMM_WORLD);
      }
    }
  }
  const double seconds = MPI_Wtime() - start;
  if (rank == 0) printf("pingpong_seconds %.6f\n", seconds);
  MPI_Finalize();
  return 0;
}
