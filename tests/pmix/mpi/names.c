/* MPI's name publishing under PMIx: rank 0 publishes a service, every other rank finds its
   port, a second publish of the name fails, as does a port longer than the job's name store
   keeps; once rank 0 has withdrawn it, every other rank's lookup fails, and so does a second
   withdrawal. Each refusal must be an MPI error of the class named beside it. Prints
   "names ok" on rank 0 when all held. */
#include <mpi.h>
#include <stdio.h>
#include <string.h>

static const char kService[] = "zul-pmix-names";
static const char kPort[] = "tag#0$description#node1$ifname#10.0.0.1$port#4711$";

static int faults = 0;

/* Counts a fault unless rc is an error of the class expected. */
static void expect_error(int rank, const char* what, int rc, int expected) {
  int cls = MPI_SUCCESS;
  if (rc != MPI_SUCCESS) MPI_Error_class(rc, &cls);
  if (cls != expected) {
    char text[MPI_MAX_ERROR_STRING];
    int len = 0;
    MPI_Error_string(cls, text, &len);
    printf("rank %d: %s gave class %d (%s), not %d\n", rank, what, cls, rc == MPI_SUCCESS ? "success" : text, expected);
    faults++;
  }
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  /* The refusals come back as codes to check instead of ending the job. */
  const MPI_Comm comms[] = {MPI_COMM_WORLD, MPI_COMM_SELF};
  for (int k = 0; k < 2; ++k) MPI_Comm_set_errhandler(comms[k], MPI_ERRORS_RETURN);
  int rank, size;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  char port[MPI_MAX_PORT_NAME];
  if (rank == 0 && MPI_Publish_name(kService, MPI_INFO_NULL, kPort) != MPI_SUCCESS) {
    printf("rank 0: publish failed\n");
    faults++;
  }
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank != 0) {
    memset(port, 0, sizeof port);
    if (MPI_Lookup_name(kService, MPI_INFO_NULL, port) != MPI_SUCCESS || strcmp(port, kPort) != 0) {
      printf("rank %d: lookup found '%s'\n", rank, port);
      faults++;
    }
  }
  if (rank == size - 1) {
    expect_error(rank, "a second publish", MPI_Publish_name(kService, MPI_INFO_NULL, "elsewhere:1"), MPI_ERR_FILE_EXISTS);
    /* 900 bytes: one more than a PMI-1 task could read back. */
    char long_port[901];
    memset(long_port, 'p', 900);
    long_port[900] = 0;
    expect_error(rank, "a too long port", MPI_Publish_name("zul-pmix-long", MPI_INFO_NULL, long_port), MPI_ERR_INTERN);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank == 0 && MPI_Unpublish_name(kService, MPI_INFO_NULL, kPort) != MPI_SUCCESS) {
    printf("rank 0: unpublish failed\n");
    faults++;
  }
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank != 0) {
    port[0] = 0;
    expect_error(rank, "a lookup after the unpublish", MPI_Lookup_name(kService, MPI_INFO_NULL, port), MPI_ERR_NAME);
    expect_error(rank, "a lookup of the too long port", MPI_Lookup_name("zul-pmix-long", MPI_INFO_NULL, port),
                 MPI_ERR_NAME);
  }
  if (rank == size - 1)
    expect_error(rank, "a second unpublish", MPI_Unpublish_name(kService, MPI_INFO_NULL, kPort), MPI_ERR_SERVICE);
  MPI_Allreduce(MPI_IN_PLACE, &faults, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  if (rank == 0) printf("names %s\n", faults == 0 ? "ok" : "FAILED");
  MPI_Finalize();
  return faults == 0 ? 0 : 1;
}
