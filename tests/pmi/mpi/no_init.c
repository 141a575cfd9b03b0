/* Linked with MPI but never calls MPI_Init: it runs as a plain program. */
#include <mpi.h>
#include <stdio.h>

int main(void) {
  int initialized = 1;
  MPI_Initialized(&initialized);
  printf("plain program, MPI initialised: %d\n", initialized);
  return 0;
}
