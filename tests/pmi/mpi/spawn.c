/* zul starts no processes on request: MPI_Comm_spawn and MPI_Comm_spawn_multiple (two
   commands) must each return an MPI error, and the job must go on talking MPI afterwards.
   Prints "spawn refused R" on every rank when both were refused and a reduction still works. */
#include <mpi.h>
#include <stdio.h>

int main(int argc, char** argv) {
  int rank, size;
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  MPI_Comm_set_errhandler(MPI_COMM_SELF, MPI_ERRORS_RETURN);
  MPI_Comm child = MPI_COMM_NULL;
  int refused = 0;
  char* args[] = {NULL};
  if (MPI_Comm_spawn("/bin/true", args, 1, MPI_INFO_NULL, 0, MPI_COMM_WORLD, &child,
                     MPI_ERRCODES_IGNORE) != MPI_SUCCESS)
    refused++;
  char* commands[] = {"/bin/true", "/bin/false"};
  char** argvs[] = {args, args};
  int procs[] = {1, 2};
  MPI_Info infos[] = {MPI_INFO_NULL, MPI_INFO_NULL};
  if (MPI_Comm_spawn_multiple(2, commands, argvs, procs, infos, 0, MPI_COMM_WORLD, &child,
                              MPI_ERRCODES_IGNORE) != MPI_SUCCESS)
    refused++;
  int sum = rank;
  MPI_Allreduce(MPI_IN_PLACE, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  if (refused == 2 && sum == size * (size - 1) / 2) printf("spawn refused %d\n", rank);
  MPI_Finalize();
  return 0;
}
