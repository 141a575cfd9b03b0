#!/usr/bin/env bash
# Whole jobs over two nodes of the test bed, through both engines that reach other machines:
# ssh (a host file) and Slurm (zul inside an allocation made with salloc). Every case runs with
# a time limit; a case that fails prints what zul said.
#   jobs_over_nodes.sh ZUL JOB_TASK [MPI_DIR]
# MPI_DIR holds MPI programs built with MPICH (tests/pmi/mpi); without it their cases are left out.
# Exit 77 (skipped) where the bed cannot be built here.
set -uo pipefail
zul=$1
job_task_built=$2
mpi=${3:-}
. "$(dirname "$0")/bed_session.sh"
bed_session zuljobs 3 "$job_task_built"
printf 'node1\nnode2\n' >"$dir/hosts"
printf 'node1\nnode9\n' >"$dir/hosts-unreachable"
mkdir "$dir/work"
printf '#!/bin/sh\necho "$MP_CHILD $(hostname) $(pwd)"\n' >"$dir/work/where"
chmod +x "$dir/work/where"

failures=0
fail() { echo "FAIL [$engine] $*"; failures=$((failures + 1)); }

# Runs zul on node1 through the engine under test, in directory $wd (or /); standard input from
# $input (or nothing). The allocation gives each node two slots (SLURM_TASKS_PER_NODE=2(x2)),
# which zul fills in order: four tasks are two on each node.
run() {
  local input=${input:-/dev/null} wd=${wd:-/}
  if [ "$engine" = ssh ]; then
    timeout 60 "$bed" exec "$dir/bed" node1 env -C "$wd" MP_HOSTFILE="${hosts:-$dir/hosts}" "$zul" "$@" <"$input"
  else
    timeout 60 "$bed" exec "$dir/bed" node1 env -C "$wd" MP_HOSTFILE=NULL salloc -Q -N2 --ntasks-per-node=2 "$zul" "$@" <"$input"
  fi
}

left_behind() { pgrep -f "$job_task"; }

for engine in ssh slurm; do
  # Task numbers are placed in blocks, two per node, and every task runs where it is placed.
  got=$(run -procs 4 -labelio yes hostname 2>"$dir/err" | sort | tr '\n' ' ')
  [ "$got" = "0: node1 1: node1 2: node2 3: node2 " ] || fail "hostname per task: '$got' $(cat "$dir/err")"

  # ssh leaves its command in the login's home, Slurm where salloc ran: either way every task, on
  # every node, starts in zul's directory (or --chdir's), where a program named relative to it
  # is found.
  want="0 node1 $dir/work 1 node1 $dir/work 2 node2 $dir/work 3 node2 $dir/work "
  got=$(wd=$dir/work run -procs 4 ./where 2>"$dir/err" | sort | tr '\n' ' ')
  [ "$got" = "$want" ] || fail "tasks in zul's directory: '$got' $(cat "$dir/err")"
  got=$(run -procs 4 --chdir "$dir/work" ./where 2>"$dir/err" | sort | tr '\n' ' ')
  [ "$got" = "$want" ] || fail "tasks in --chdir's directory: '$got' $(cat "$dir/err")"

  # --env reaches the tasks of both nodes: the remote shell does not carry zul's environment,
  # the hello does.
  got=$(run -procs 4 --env ZUL_BED_VAR=both sh -c 'echo "$ZUL_BED_VAR"' 2>"$dir/err" | tr '\n' ' ')
  [ "$got" = "both both both both " ] || fail "--env on every node: '$got' $(cat "$dir/err")"

  # Each task knows its own number and its node's share of the job.
  got=$(run -procs 4 "$job_task" info 2>"$dir/err" | sort | tr '\n' ' ')
  want="info 0 0;node1;0,1 info 1 0;node1;0,1 info 2 1;node2;2,3 info 3 1;node2;2,3 "
  [ "$got" = "$want" ] || fail "task numbers and nodes: '$got' $(cat "$dir/err")"

  # The exchange gathers every node's records, in task order.
  got=$(run -procs 4 "$job_task" udp 2>"$dir/err" | sort | uniq -c | awk '{print $1}')
  [ "$got" = "1
1
1
1" ] || fail "exchange across nodes: $(cat "$dir/err")"

  # A remote task's failure is the job's status, and it is named.
  run -procs 4 "$job_task" fail 3 3 >/dev/null 2>"$dir/err"
  status=$?
  [ $status -eq 3 ] || fail "a remote task's status 3 gave $status"
  grep -q "task 3" "$dir/err" || fail "the failing task is not named: $(cat "$dir/err")"

  # 500,000 lines from one task on each node, every one whole and in order.
  run -procs 2 -labelio yes sh -c 'seq 1 500000' >"$dir/stream" 2>"$dir/err" || fail "stream job: $(cat "$dir/err")"
  want=$(seq 1 500000 | md5sum)
  for t in 0 1; do
    got=$(grep "^$t: " "$dir/stream" | cut -c4- | md5sum)
    [ "$got" = "$want" ] || fail "task $t's 500,000 lines differ ($(grep -c "^$t: " "$dir/stream") lines)"
  done

  # Standard input to one task only: the others see its end at once.
  printf 'first\nsecond\n' >"$dir/input"
  got=$(input=$dir/input run -procs 4 -stdinmode 3 "$job_task" stdin 2>"$dir/err" | sort | tr '\n' ' ')
  want="count 0 0 count 1 0 count 2 0 count 3 2 in 3 first in 3 second "
  [ "$got" = "$want" ] || fail "input to task 3: '$got' $(cat "$dir/err")"

  # SIGKILL to zul: every daemon loses its link and takes its tasks down, on every node.
  run -procs 4 "$job_task" wait >"$dir/wait.out" 2>&1 &
  runner=$!
  for _ in $(seq 1 100); do [ "$(grep -c '^ready' "$dir/wait.out")" -eq 4 ] && break; sleep 0.1; done
  if [ "$(grep -c '^ready' "$dir/wait.out")" -ne 4 ]; then
    fail "the waiting job did not start: $(cat "$dir/wait.out")"
  fi
  pkill -KILL -f "^$zul -procs 4 $job_task wait" || fail "no zul to kill"
  wait $runner 2>/dev/null
  for _ in $(seq 1 100); do left_behind >/dev/null || break; sleep 0.1; done
  if left_behind >/dev/null; then
    fail "processes left 10 s after zul was killed: $(pgrep -af "$job_task")"
    pkill -KILL -f "$job_task"
  fi

  if [ -n "$mpi" ]; then
    # MPI programs start through each node's PMI server; the barrier and the store span nodes.
    got=$(run -procs 4 "$mpi/hello" 2>"$dir/err" | sort | tr '\n' ' ')
    [ "$got" = "hello from 0 of 4 hello from 1 of 4 hello from 2 of 4 hello from 3 of 4 " ] ||
      fail "MPI hello: '$got' $(cat "$dir/err")"
    got=$(run -procs 4 "$mpi/ring" 2>"$dir/err")
    [ "$got" = "ring total 6 ok" ] || fail "MPI ring: '$got' $(cat "$dir/err")"
    # MPI_Abort on node2 ends the job with its code; the task's last line is kept.
    got=$(run -procs 4 "$mpi/fail" abort 2>"$dir/err")
    status=$?
    [ $status -eq 7 ] || fail "MPI_Abort(7) gave status $status: $(cat "$dir/err")"
    # The other ranks are ended meanwhile: one still connecting to a dying peer's shared memory
    # may have its UCX say so (UCX logs on standard output). Anything else is a fault.
    others=$(grep -vxF "rank 3 calls MPI_Abort" <<<"$got" | grep -v ' UCX  *ERROR ' || true)
    { grep -qxF "rank 3 calls MPI_Abort" <<<"$got" && [ -z "$others" ]; } ||
      fail "the aborting task's line: '$got'"
    grep -q "task 3 .* aborted the job with exit code 7" "$dir/err" || fail "the abort is not named: $(cat "$dir/err")"
  fi

  if [ "$engine" = ssh ]; then
    # A node that cannot be reached ends the job within seconds, and is named.
    start=$SECONDS
    hosts=$dir/hosts-unreachable run -procs 4 "$job_task" wait >/dev/null 2>"$dir/err"
    status=$?
    [ $status -ne 0 ] || fail "an unreachable node gave status 0"
    [ $((SECONDS - start)) -le 15 ] || fail "an unreachable node took $((SECONDS - start)) s"
    grep -q node9 "$dir/err" || fail "the unreachable node is not named: $(cat "$dir/err")"
    for _ in $(seq 1 50); do left_behind >/dev/null || break; sleep 0.1; done
    left_behind >/dev/null && fail "processes left after the unreachable node: $(pgrep -af "$job_task")"
  fi
done

if [ $failures -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "jobs over nodes: passed (ssh and slurm)"
