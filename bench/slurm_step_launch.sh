#!/usr/bin/env bash
# Launch time of a 3-task job, one task per node, on three nodes of the test bed
# (tests/multinode/bed.sh), inside one allocation made beforehand: zul with one step for every
# node's zuld (the daemons connecting back), zul with a step per node (ZUL_SLURM_STEPS=per-node),
# and srun itself starting the same tasks, each running /bin/true. The runs are interleaved; the
# table gives the median and the range in milliseconds.
#   bench/slurm_step_launch.sh [BUILD_DIR] [ROUNDS]
# Needs root and what the bed needs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/x86_64}
rounds=${2:-20}
zul=$build/bin/zul
bed=$here/tests/multinode/bed.sh
. "$here/bench/interleaved_launches.sh"
[ -x "$zul" ] || { echo "no zul in $build/bin: build first" >&2; exit 1; }
"$here/tests/multinode/bed_available.sh" >&2 || exit 1

dir=$(mktemp -d /tmp/zulstepbench.XXXXXX)
trap '"$bed" down "$dir/bed" >/dev/null 2>&1; rm -rf "$dir"' EXIT
"$bed" up "$dir/bed" 3 slurm >/dev/null
in_bed() { "$bed" exec "$dir/bed" node1 "$@"; }

# One allocation for every run, so each run times the launch and not the scheduler.
in_bed salloc -Q -N3 --no-shell -J zulstepbench >/dev/null 2>&1
jobid=$(in_bed squeue -h -n zulstepbench -o %i | head -1)
[ -n "$jobid" ] || { echo "no allocation" >&2; exit 1; }
alloc=(env MP_HOSTFILE=NULL SLURM_JOB_ID="$jobid" SLURM_JOB_NODELIST="node[1-3]")

kinds=(zul-one-step zul-per-node srun)
launch() {
  case $1 in
    zul-one-step) in_bed "${alloc[@]}" "$zul" -procs 3 /bin/true ;;
    zul-per-node) in_bed "${alloc[@]}" ZUL_SLURM_STEPS=per-node "$zul" -procs 3 /bin/true ;;
    srun)         in_bed "${alloc[@]}" srun --quiet --overlap -N3 -n3 /bin/true ;;
  esac
}
interleaved_launches "$rounds"
in_bed scancel "$jobid" >/dev/null 2>&1 || true
