/* Name publishing across the job: rank 0 publishes a service, the last rank finds its port,
   rank 0 withdraws it, and then the last rank's lookup fails with an MPI error, as does a
   second unpublish of the same name. Prints "namepub ok" on the last rank when all held. */
#include <mpi.h>
#include <stdio.h>
#include <string.h>

static const char kService[] = "zul-namepub-test";
static const char kPort[] = "otherhost:122";

int main(int argc, char** argv) {
  int rank, size, faults = 0;
  char port[MPI_MAX_PORT_NAME];
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  MPI_Comm_set_errhandler(MPI_COMM_SELF, MPI_ERRORS_RETURN);
  if (rank == 0 && MPI_Publish_name(kService, MPI_INFO_NULL, kPort) != MPI_SUCCESS) {
    printf("publish failed\n");
    faults++;
  }
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank == size - 1) {
    memset(port, 0, sizeof port);
    if (MPI_Lookup_name(kService, MPI_INFO_NULL, port) != MPI_SUCCESS || strcmp(port, kPort) != 0) {
      printf("lookup found '%s'\n", port);
      faults++;
    }
  }
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank == 0 && MPI_Unpublish_name(kService, MPI_INFO_NULL, kPort) != MPI_SUCCESS) {
    printf("unpublish failed\n");
    faults++;
  }
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank == size - 1) {
    port[0] = 0;
    if (MPI_Lookup_name(kService, MPI_INFO_NULL, port) == MPI_SUCCESS) {
      printf("lookup after unpublish found '%s'\n", port);
      faults++;
    }
    if (MPI_Unpublish_name(kService, MPI_INFO_NULL, kPort) == MPI_SUCCESS) {
      printf("a second unpublish succeeded\n");
      faults++;
    }
  }
  MPI_Allreduce(MPI_IN_PLACE, &faults, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  if (rank == size - 1) printf("namepub %s\n", faults == 0 ? "ok" : "FAILED");
  MPI_Finalize();
  return faults == 0 ? 0 : 1;
}
