#!/usr/bin/env bash
# Faults over the network under whole jobs on the test bed, through ssh and through Slurm: a
# login that prints before the daemon speaks, a remote shell that hangs before the daemon
# starts, a daemon killed on its node, a node cut off mid-job (its link set down inside its
# namespace), and what zul hands the ssh or srun it starts. Each ends the job within seconds
# with the node named, and nothing of the job is left on any node.
#   net_faults.sh ZUL ZULD JOB_TASK [MPI_DIR]
# Exit 77 (skipped) where the bed cannot be built here. A run that is killed has its bed taken
# down by the bed's watcher.
set -uo pipefail
zul_built=$1
zuld_built=$2
job_task_built=$3
mpi=${4:-}
# The bed, its watcher that takes it down even when the test is killed outright, and the task
# program under a path of this run's own.
. "$(dirname "$0")/bed_session.sh"
trap 'exit 143' TERM
trap 'exit 130' INT
bed_session zulnetfaults 2 "$job_task_built"

# zul and zuld under paths of this run's own too, so that what is left is this run's alone. zul
# finds the zuld beside it.
mkdir -p "$dir/bin"
cp "$zul_built" "$dir/bin/zul"
cp "$zuld_built" "$dir/bin/zuld"
zul=$dir/bin/zul
zuld=$dir/bin/zuld
printf 'node1\nnode2\n' >"$dir/hosts"
bashrc=$dir/bed/bashrc  # every node's ~/.bashrc (written in place: it is mounted there)

failures=0
fail() { echo "FAIL [$engine] $*"; failures=$((failures + 1)); }

# Runs zul on node1 through the engine under test, with the variables given before "--".
run() {
  local vars=()
  while [ "$1" != "--" ]; do vars+=("$1"); shift; done
  shift
  if [ "$engine" = ssh ]; then
    timeout 90 "$bed" exec "$dir/bed" node1 env MP_HOSTFILE="$dir/hosts" "${vars[@]}" "$zul" "$@" </dev/null
  else
    timeout 90 "$bed" exec "$dir/bed" node1 env MP_HOSTFILE=NULL "${vars[@]}" salloc -Q -N2 --ntasks-per-node=2 "$zul" "$@" </dev/null
  fi
}

# The processes of the bed node $1 (its network namespace) whose program is $2.
in_node() {
  local ns p
  ns=$(readlink "/proc/$(cat "$dir/bed/$1/holder.pid")/ns/net")
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/net" 2>/dev/null)" = "$ns" ] || continue
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$2" ] && echo "${p#/proc/}"
  done
}
# Waits up to $1 seconds until no task program and no zuld of this run is left on any node.
nothing_left() {
  local end=$((SECONDS + $1))
  while [ $SECONDS -lt $end ]; do
    [ -z "$(in_node node1 "$job_task")$(in_node node2 "$job_task")$(in_node node1 "$zuld")$(in_node node2 "$zuld")" ] && return 0
    sleep 0.2
  done
  echo "left: $(for n in node1 node2; do in_node $n "$job_task"; in_node $n "$zuld"; done | tr '\n' ' ')"
  return 1
}
# Starts a job of four waiting tasks in the background; its output goes to $dir/wait.out.
start_waiting() {
  : >"$dir/wait.out"
  run "$@" -- -procs 4 "$job_task" wait >"$dir/wait.out" 2>&1 &
  runner=$!
  # An allocation may wait for the one before it to be wound up.
  for _ in $(seq 1 300); do [ "$(grep -c '^ready' "$dir/wait.out")" -eq 4 ] && return 0; sleep 0.1; done
  fail "the waiting job did not start: $(cat "$dir/wait.out")"
  return 1
}
# Waits for the background job; its status in $status, its seconds in $took.
finish_waiting() {
  local start=$1
  wait "$runner"
  status=$?
  took=$((SECONDS - start))
}
# Waits up to 40 s until Slurm has node2 idle again, resuming it when it took it for down.
node2_back() {
  local state
  for _ in $(seq 1 200); do
    state=$(timeout 10 "$bed" exec "$dir/bed" node1 sinfo -h -n node2 -o %T 2>/dev/null)
    [ "$state" = idle ] && return 0
    case $state in down*) timeout 10 "$bed" exec "$dir/bed" node1 scontrol update nodename=node2 state=resume ;; esac
    sleep 0.2
  done
  return 1
}
# zul's process on node1.
zul_pid() { in_node node1 "$zul" | head -1; }

for engine in ssh slurm; do
  # A daemon killed on its node: the link ends, the job with it, the node named.
  if start_waiting; then
    start=$SECONDS
    kill -KILL $(in_node node2 "$zuld")
    finish_waiting $start
    [ $status -eq 1 ] || fail "a killed daemon gave status $status: $(cat "$dir/wait.out")"
    [ $took -le 10 ] || fail "a killed daemon took $took s to end the job"
    grep -q "node node2 ended while tasks 2,3 were still running" "$dir/wait.out" ||
      fail "the killed daemon's node is not named: $(cat "$dir/wait.out")"
    nothing_left 10 || fail "processes left after a killed daemon"
  fi

  # zul takes its hard descriptor limit; the ssh or srun it starts inherits nothing of zul's
  # but its standard descriptors: neither what salloc left open in zul nor zul's own.
  salloc_vars=()
  [ "$engine" = ssh ] && salloc_vars=(MP_HOSTFILE="$dir/hosts")
  timeout 60 "$bed" exec "$dir/bed" node1 env MP_HOSTFILE=NULL "${salloc_vars[@]}" \
    salloc -Q -N2 --ntasks-per-node=2 "$zul" -procs 4 "$job_task" wait >"$dir/wait.out" 2>&1 </dev/null &
  runner=$!
  for _ in $(seq 1 300); do [ "$(grep -c '^ready' "$dir/wait.out")" -eq 4 ] && break; sleep 0.1; done
  z=$(zul_pid)
  if [ -z "$z" ]; then
    fail "no zul under salloc: $(cat "$dir/wait.out")"
  else
    limits=$(grep '^Max open files' "/proc/$z/limits" | awk '{print $4, $5}')
    [ "${limits% *}" = "${limits#* }" ] || fail "zul's descriptor limit is not raised: $limits"
    inherited=()
    for fd in /proc/$z/fd/*; do
      n=${fd##*/}
      [ "$n" -gt 2 ] || continue
      flags=$(awk '/^flags/ {print $2}' "/proc/$z/fdinfo/$n" 2>/dev/null) || continue
      # Sockets and pipes are told apart by their inodes; a path such as /dev/null is not.
      target=$(readlink "$fd")
      case $target in socket:* | pipe:*) ;; *) continue ;; esac
      (( (8#$flags & 8#2000000) == 0 )) && inherited+=("$target")
    done
    echo "[$engine] zul's inherited sockets and pipes: ${inherited[*]:-none}"
    for child in $(pgrep -P "$z"); do
      for fd in /proc/$child/fd/*; do
        target=$(readlink "$fd") || continue
        for i in "${inherited[@]}"; do
          [ "$target" = "$i" ] && fail "$(cat /proc/$child/comm) was handed zul's inherited ${fd##*/} ($i)"
        done
      done
    done
    kill -TERM "$z"
  fi
  wait "$runner"
  nothing_left 10 || fail "processes left after the descriptor job"
done

engine=ssh
# What a login prints first is shown, named, and the job runs: a .bashrc echo, and a single
# blank line in front of an MPI job of four ranks.
echo 'echo "Welcome to $(hostname)"' >"$bashrc"
got=$(run -- -procs 4 -labelio yes hostname 2>"$dir/err" | sort | tr '\n' ' ')
[ "$got" = "0: node1 1: node1 2: node2 3: node2 " ] || fail "behind a .bashrc echo: '$got' $(cat "$dir/err")"
for n in node1 node2; do
  grep -qx "zul: node $n printed before its daemon started: Welcome to $n" "$dir/err" ||
    fail "the echo of $n is not shown: $(cat "$dir/err")"
done
if [ -n "$mpi" ]; then
  echo 'echo' >"$bashrc"
  got=$(run -- -procs 4 "$mpi/hello" 2>"$dir/err" | sort | tr '\n' ' ')
  [ "$got" = "hello from 0 of 4 hello from 1 of 4 hello from 2 of 4 hello from 3 of 4 " ] ||
    fail "MPI behind a blank line: '$got' $(cat "$dir/err")"
  [ "$(grep -c 'printed before its daemon started: $' "$dir/err")" -eq 2 ] ||
    fail "the blank lines are not shown: $(cat "$dir/err")"
fi

# A remote shell that hangs before the daemon starts (node2's login sleeps): the hello's
# limit ends the job, and so does one SIGINT; the node is named.
echo '[ "$(hostname)" = node2 ] && sleep 6' >"$bashrc"
start=$SECONDS
run ZUL_HELLO_LIMIT=2 -- -procs 4 "$job_task" wait >/dev/null 2>"$dir/err"
status=$?
took=$((SECONDS - start))
[ $status -eq 1 ] || fail "a hung login gave status $status: $(cat "$dir/err")"
[ $took -le 5 ] || fail "a hung login took $took s"
grep -q "the daemon of node node2 did not start within 2 seconds" "$dir/err" || fail "the hung node is not named: $(cat "$dir/err")"
run -- -procs 4 "$job_task" wait >"$dir/wait.out" 2>&1 &
runner=$!
for _ in $(seq 1 100); do [ "$(grep -c '^ready' "$dir/wait.out")" -eq 2 ] && break; sleep 0.1; done
start=$SECONDS
kill -INT "$(zul_pid)"
finish_waiting $start
[ $status -eq 130 ] || fail "SIGINT under a hung login gave status $status: $(cat "$dir/wait.out")"
[ $took -le 3 ] || fail "SIGINT under a hung login took $took s"
grep -q "the daemon of node node2 had not answered when the job was stopped" "$dir/wait.out" ||
  fail "the hung node is not named after SIGINT: $(cat "$dir/wait.out")"
: >"$bashrc"
nothing_left 10 || fail "processes left after the hung logins"

# A node cut off mid-job: noticed within seconds, the job ended with the node named; the
# daemon there ends its tasks once zul has been silent for long. Slurm's case comes last:
# the controller takes the node for down once it has lost it.
for engine in ssh slurm; do
  if start_waiting; then
    start=$SECONDS
    timeout 10 "$bed" exec "$dir/bed" node2 ip link set eth0 down
    finish_waiting $start
    [ $status -eq 1 ] || fail "a node cut off gave status $status: $(cat "$dir/wait.out")"
    # 10 s of silence, then the job's end; under Slurm srun also takes up to its 5 s grace to
    # give up a step whose node it cannot reach.
    limit=15; [ "$engine" = slurm ] && limit=20
    [ $took -le $limit ] || fail "a node cut off took $took s to end the job"
    grep -q "node node2 has not been heard from for 10 seconds; it is taken for unreachable" "$dir/wait.out" ||
      fail "the node cut off is not named: $(cat "$dir/wait.out")"
    [ -z "$(in_node node1 "$job_task")" ] || fail "tasks left on node1 after node2 was cut off"
    nothing_left 40 || fail "processes left on the node cut off"
    timeout 10 "$bed" exec "$dir/bed" node2 ip link set eth0 up
  fi
  # The controller may have taken node2 for down meanwhile: it is given back before the next
  # allocation.
  if [ "$engine" = ssh ] && ! node2_back; then fail "Slurm did not take node2 back"; fi
done

if [ $failures -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "net faults: passed (ssh and slurm)"
