/* What MPI start-up costs by itself: MPI_Init and MPI_Finalize, nothing between. */
#include <mpi.h>

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  MPI_Finalize();
  return 0;
}
