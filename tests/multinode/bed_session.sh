# shellcheck shell=bash
# Sourced by the bed tests: skips the test (exit 77) where the bed cannot be built, brings up a
# bed of NODES nodes with Slurm in a fresh directory $dir, and copies the task program (when one
# is given) to $dir/job_task, a path of this run's own, so that "nothing of the job is left"
# looks at this job alone. The bed goes down when the test ends, and also when the test is killed outright
# (the test runner's time limit): a watcher in a session of its own waits for the test's process
# to end and takes the bed down after it.
#   bed_session NAME NODES [JOB_TASK]    sets here, bed, dir, job_task
bed_session() {
  local name=$1 nodes=$2 job_task_built=${3:-}
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  bed=$here/bed.sh
  "$here/bed_available.sh" || exit 77
  dir=$(mktemp -d "/tmp/$name.XXXXXX")
  setsid bash -c 'while kill -0 "$0" 2>/dev/null; do sleep 1; done; "$1" down "$2"; rm -rf "$3"' \
    $$ "$bed" "$dir/bed" "$dir" </dev/null >/dev/null 2>&1 &
  bed_watcher=$!
  trap 'kill "$bed_watcher" 2>/dev/null; "$bed" down "$dir/bed" >/dev/null 2>&1; rm -rf "$dir"' EXIT
  timeout 60 "$bed" up "$dir/bed" "$nodes" slurm || { echo "FAIL: the bed did not come up"; exit 1; }
  [ -n "$job_task_built" ] || return 0
  job_task=$dir/job_task
  cp "$job_task_built" "$job_task"
}
