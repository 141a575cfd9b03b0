/* The last rank sleeps 30 s before it starts MPI: the others wait for it in MPI's start-up. */
#include <mpi.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* rank = getenv("PMIX_RANK");
  const char* size = getenv("ZUL_TEST_SIZE");
  if (rank != NULL && size != NULL && atoi(rank) == atoi(size) - 1) sleep(30);
  MPI_Init(&argc, &argv);
  MPI_Finalize();
  return 0;
}
