# shellcheck shell=bash
# Sourced by the benchmarks on the test bed (tests/multinode/bed.sh): checks zul is built and the
# bed can be made here, brings up NODES nodes with Slurm in a fresh directory, and makes one
# allocation of them all, so each timed run is a launch and not the scheduler's work. The bed
# goes down when the benchmark ends.
#   bench_bed NAME NODES     sets here, build, zul, bed, dir, jobid (needs $build set first)
#   in_bed CMD...            runs CMD on node1
#   in_alloc N CMD...        runs CMD on node1 inside the allocation, seeing its first N nodes
#                            with one slot each, as a job step of N nodes would
bench_bed() {
  local name=$1 nodes=$2
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  zul=$build/bin/zul
  bed=$here/tests/multinode/bed.sh
  [ -x "$zul" ] || { echo "no zul in $build/bin: build first" >&2; exit 1; }
  "$here/tests/multinode/bed_available.sh" >&2 || exit 1
  dir=$(mktemp -d "/tmp/$name.XXXXXX")
  trap '"$bed" down "$dir/bed" >/dev/null 2>&1; rm -rf "$dir"' EXIT
  "$bed" up "$dir/bed" "$nodes" slurm >/dev/null
  in_bed salloc -Q -N"$nodes" --no-shell -J "$name" >/dev/null 2>&1
  jobid=$(in_bed squeue -h -n "$name" -o %i | head -1)
  [ -n "$jobid" ] || { echo "no allocation" >&2; exit 1; }
  trap 'in_bed scancel "$jobid" >/dev/null 2>&1; "$bed" down "$dir/bed" >/dev/null 2>&1; rm -rf "$dir"' EXIT
}

in_bed() { "$bed" exec "$dir/bed" node1 "$@"; }

in_alloc() {
  local n=$1; shift
  in_bed env MP_HOSTFILE=NULL SLURM_JOB_ID="$jobid" SLURM_JOB_NODELIST="node[1-$n]" \
    SLURM_NNODES="$n" SLURM_JOB_NUM_NODES="$n" SLURM_TASKS_PER_NODE="1(x$n)" "$@"
}

# A host file of the first N nodes, one line each: $dir/hosts-N.
hosts_of() {
  [ -f "$dir/hosts-$1" ] || for i in $(seq 1 "$1"); do echo "node$i"; done >"$dir/hosts-$1"
  echo "$dir/hosts-$1"
}
