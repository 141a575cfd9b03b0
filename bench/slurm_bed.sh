# Sourced by the benchmarks that run zul on a bed (tests/multinode/bed.sh) inside one Slurm
# allocation made beforehand, so each run times the job and not the scheduler:
#   slurm_bed_up NODES NAME
# builds a bed of NODES nodes with Slurm in a fresh directory $dir (removed, with the bed, on
# exit), writes the host file $dir/hosts of every node, and sets in_bed (runs a command on
# node1), jobid (the allocation's, named NAME) and alloc (the env command zul runs under to be
# inside it, with no host file).
slurm_bed_up() {
  local nodes=$1 name=$2
  "$here/tests/multinode/bed_available.sh" >&2 || exit 1
  dir=$(mktemp -d "/tmp/$name.XXXXXX")
  # shellcheck disable=SC2064
  trap "\"$bed\" down \"$dir/bed\" >/dev/null 2>&1; rm -rf \"$dir\"" EXIT
  "$bed" up "$dir/bed" "$nodes" slurm >/dev/null
  seq -f 'node%g' 1 "$nodes" >"$dir/hosts"
  in_bed salloc -Q -N"$nodes" --no-shell -J "$name" >/dev/null 2>&1
  jobid=$(in_bed squeue -h -n "$name" -o %i | head -1)
  [ -n "$jobid" ] || { echo "no allocation" >&2; exit 1; }
  alloc=(env MP_HOSTFILE=NULL SLURM_JOB_ID="$jobid" SLURM_JOB_NODELIST="node[1-$nodes]")
}
in_bed() { "$bed" exec "$dir/bed" node1 "$@"; }
