#!/usr/bin/env bash
# One job over every node of a bed of many (16 by default), through ssh (a host file) and through
# Slurm (inside an allocation of all the nodes): each task's label and node, every node's share
# of the job, a remote task's status, and nothing of the job left on any node, neither after a
# job that ends by itself nor after one ended by SIGTERM to zul.
#   scale_over_nodes.sh ZUL JOB_TASK [NODES]
# Exit 77 (skipped) where the bed cannot be built here.
set -uo pipefail
zul=$1
job_task_built=$2
nodes=${3:-16}
. "$(dirname "$0")/bed_session.sh"
bed_session zulscale "$nodes" "$job_task_built"
zuld=$(dirname "$zul")/zuld
for i in $(seq 1 "$nodes"); do echo "node$i"; done >"$dir/hosts"
last=$((nodes - 1))

failures=0
fail() { echo "FAIL [$engine] $*"; failures=$((failures + 1)); }

# zul on node1 through the engine under test, PER tasks on each node (1 by default).
run() {
  local per=${per:-1}
  if [ "$engine" = ssh ]; then
    local hosts=$dir/hosts
    [ "$per" -eq 1 ] || { hosts=$dir/hosts-$per; awk -v p="$per" '{for (i = 0; i < p; i++) print}' "$dir/hosts" >"$hosts"; }
    timeout 60 "$bed" exec "$dir/bed" node1 env MP_HOSTFILE="$hosts" "$zul" "$@" </dev/null
  else
    timeout 60 "$bed" exec "$dir/bed" node1 env MP_HOSTFILE=NULL \
      salloc -Q -N"$nodes" --ntasks-per-node="$per" "$zul" "$@" </dev/null
  fi
}

# Processes of the job still alive on any node: the bed's nodes share this machine's process
# table, and the task program and zuld are this run's and this build's own.
left_behind() { pgrep -af "$job_task|$zuld"; }
nothing_left() {
  for _ in $(seq 1 100); do left_behind >/dev/null || return 0; sleep 0.1; done
  fail "$1: left 10 s after: $(left_behind)"
  pkill -KILL -f "$job_task"
}

want_labels=$(for t in $(seq 0 $last); do echo "$t: node$((t + 1))"; done)
want_info=$(for t in $(seq 0 $((2 * nodes - 1))); do
  n=$((t / 2)); echo "info $t $n;node$((n + 1));$((2 * n)),$((2 * n + 1))"; done | sort)

for engine in ssh slurm; do
  # Task t on node t+1, its output labelled with its number.
  got=$(run -procs "$nodes" -labelio yes hostname 2>"$dir/err" | sort -n)
  [ "$got" = "$want_labels" ] || fail "labels and nodes: '$got' $(cat "$dir/err")"
  [ -s "$dir/err" ] && fail "a job that went well said: $(cat "$dir/err")"
  nothing_left "a job of hostname"

  # Two tasks on each node: every task knows its node and that node's share of the job.
  got=$(per=2 run -procs $((2 * nodes)) "$job_task" info 2>"$dir/err" | sort)
  [ "$got" = "$want_info" ] || fail "every node's tasks: '$got' $(cat "$dir/err")"
  nothing_left "a job of two tasks per node"

  # The last node's task fails with 5: the job's status is 5 and the task is named.
  run -procs "$nodes" "$job_task" fail $last 5 >"$dir/out" 2>"$dir/err"
  status=$?
  [ $status -eq 5 ] || fail "the last node's status 5 gave $status: $(cat "$dir/err")"
  grep -q "task $last" "$dir/err" || fail "the failing task is not named: $(cat "$dir/err")"
  nothing_left "a failed job"

  # SIGTERM to zul while every task waits: the job ends and every node is left clean.
  run -procs "$nodes" "$job_task" wait >"$dir/wait.out" 2>&1 &
  runner=$!
  # A bound on the wait, not a pace: a step over every node of a loaded machine's bed has taken
  # over 10 s to start.
  for _ in $(seq 1 600); do [ "$(grep -c '^ready' "$dir/wait.out")" -eq "$nodes" ] && break; sleep 0.1; done
  [ "$(grep -c '^ready' "$dir/wait.out")" -eq "$nodes" ] || fail "the waiting job did not start: $(cat "$dir/wait.out")"
  pkill -TERM -f "^$zul -procs $nodes $job_task wait" || fail "no zul to end"
  for _ in $(seq 1 100); do kill -0 $runner 2>/dev/null || break; sleep 0.1; done
  kill -0 $runner 2>/dev/null && fail "zul still runs 10 s after SIGTERM"
  wait $runner
  status=$?
  [ $status -ne 0 ] || fail "a job ended by SIGTERM gave status 0"
  nothing_left "SIGTERM to zul"
done

if [ $failures -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "a job over $nodes nodes: passed (ssh and slurm)"
