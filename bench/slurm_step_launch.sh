#!/usr/bin/env bash
# Launch time of a 3-task job, one task per node, on three nodes of the test bed
# (tests/multinode/bed.sh), inside one allocation made beforehand: zul with one step for every
# node's zuld (the daemons connecting back), zul with a step per node (ZUL_SLURM_STEPS=per-node),
# and srun itself starting the same tasks, each running /bin/true. The runs are interleaved; the
# table gives the median, the interquartile range and the range in milliseconds.
#   bench/slurm_step_launch.sh [BUILD_DIR] [ROUNDS]
# Needs root and what the bed needs.
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/x86_64}
rounds=${2:-20}
. "$(dirname "$0")/bed_session.sh"
. "$(dirname "$0")/interleaved_launches.sh"
bench_bed zulstepbench 3

kinds=(zul-one-step zul-per-node srun)
launch() {
  case $1 in
    zul-one-step) in_alloc 3 "$zul" -procs 3 /bin/true ;;
    zul-per-node) in_alloc 3 env ZUL_SLURM_STEPS=per-node "$zul" -procs 3 /bin/true ;;
    srun)         in_alloc 3 srun --quiet --overlap -N3 -n3 /bin/true ;;
  esac
}
interleaved_launches "$rounds"
