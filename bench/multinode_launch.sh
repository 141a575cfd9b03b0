#!/usr/bin/env bash
# Launch time of a 2-node, 8-task job on the test bed (tests/multinode/bed.sh): zul through ssh
# (a host file), zul through Slurm (inside an allocation made beforehand), and MPICH's
# mpiexec.hydra with "-launcher ssh" and the same host file, each starting /bin/true; then an
# MPI program that only calls MPI_Init and MPI_Finalize (bench/mpi/init_only, when the build
# has it) as 16 tasks over the two nodes, through zul (whose zulds export each node's
# topology for the ranks), zul --topology off and mpiexec.hydra over ssh. The runs are interleaved; the table gives
# the median and the range in milliseconds.
#   bench/multinode_launch.sh [BUILD_DIR] [ROUNDS]
# Needs root and what the bed needs; installs mpich when mpiexec.hydra is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/x86_64}
rounds=${2:-20}
zul=$build/bin/zul
bed=$here/tests/multinode/bed.sh
. "$here/bench/interleaved_launches.sh"
[ -x "$zul" ] || { echo "no zul in $build/bin: build first" >&2; exit 1; }
"$here/tests/multinode/bed_available.sh" >&2 || exit 1
if ! command -v mpiexec.hydra >/dev/null; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mpich >/dev/null
fi

dir=$(mktemp -d /tmp/zulbench.XXXXXX)
trap '"$bed" down "$dir/bed" >/dev/null 2>&1; rm -rf "$dir"' EXIT
"$bed" up "$dir/bed" 2 slurm >/dev/null
printf 'node1\nnode2\n' >"$dir/hosts"
in_bed() { "$bed" exec "$dir/bed" node1 "$@"; }

# One allocation for every Slurm run, so each run times the launch and not the scheduler.
in_bed salloc -Q -N2 --no-shell -J zulbench >/dev/null 2>&1
jobid=$(in_bed squeue -h -n zulbench -o %i | head -1)
[ -n "$jobid" ] || { echo "no allocation" >&2; exit 1; }

kinds=(zul-ssh zul-slurm hydra-ssh)
mpi=$build/bench/mpi/init_only
[ -x "$mpi" ] && kinds+=(zul-mpi16 zul-mpi16-off hydra-mpi16)
launch() {
  case $1 in
    zul-ssh)   in_bed env MP_HOSTFILE="$dir/hosts" "$zul" -procs 8 /bin/true ;;
    zul-slurm) in_bed env MP_HOSTFILE=NULL SLURM_JOB_ID="$jobid" SLURM_JOB_NODELIST="node[1-2]" \
                 "$zul" -procs 8 /bin/true ;;
    hydra-ssh) in_bed mpiexec.hydra -launcher ssh -f "$dir/hosts" -n 8 /bin/true ;;
    zul-mpi16) in_bed env MP_HOSTFILE="$dir/hosts" "$zul" -procs 16 "$mpi" ;;
    zul-mpi16-off) in_bed env MP_HOSTFILE="$dir/hosts" "$zul" --topology off -procs 16 "$mpi" ;;
    hydra-mpi16) in_bed mpiexec.hydra -launcher ssh -f "$dir/hosts" -n 16 "$mpi" ;;
  esac
}
interleaved_launches "$rounds"
in_bed scancel "$jobid" >/dev/null 2>&1 || true
