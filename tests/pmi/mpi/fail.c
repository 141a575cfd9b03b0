/* After MPI_Init the last rank fails; the others wait in a barrier that never ends.
     fail abort   it says so and calls MPI_Abort with code 7
     fail crash   it dies of SIGSEGV */
#include <mpi.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  int rank, size;
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const int aborts = argc > 1 && strcmp(argv[1], "abort") == 0;
  /* Before a crash everyone leaves MPI_Init: a peer still in it may fail on its own when the
     crash breaks a connection being set up, and report that before the crash is heard of. */
  if (!aborts) MPI_Barrier(MPI_COMM_WORLD);
  if (rank == size - 1) {
    if (aborts) {
      printf("rank %d calls MPI_Abort\n", rank);
      fflush(stdout);
      MPI_Abort(MPI_COMM_WORLD, 7);
    }
    /* MPI's run-time may catch SIGSEGV to print a trace; a crash ends with the default. */
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  MPI_Finalize();
  return 0;
}
