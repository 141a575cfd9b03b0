#!/usr/bin/env bash
# Open MPI programs over two nodes of the test bed, through ssh (a host file) and through Slurm
# (zul inside an allocation made with salloc), at 2 tasks (one a node) and 4 (two a node), with
# labels: hello from every rank of the whole job, a ring whose token crosses between the nodes'
# namespaces (once as Open MPI chooses its transports, once over TCP alone, which only the bed's
# addresses carry), and MPI_Abort(comm, 7) on the last rank, on node2. After each job nothing of
# it is left: no task on any node, no PMIx server directory.
#   ompi_over_nodes.sh ZUL OPENMPI_DIR [WHY_MISSING]
# OPENMPI_DIR holds the PMIx tests' programs built with Open MPI (tests/pmix); empty where this
# build has none, and then the test is skipped with WHY_MISSING. Exit 77 (skipped) also where
# the bed cannot be built here.
set -uo pipefail
zul=$1
ompi_built=${2:-}
[ -n "$ompi_built" ] || { echo "skip: ${3:-no Open MPI programs in this build}"; exit 77; }
# The bed, with its watcher that takes it down even when the test is killed outright.
. "$(dirname "$0")/bed_session.sh"
trap 'exit 143' TERM
trap 'exit 130' INT
start=$SECONDS
bed_session zulompi 2
echo "the bed came up in $((SECONDS - start)) s"
# The programs under a path of this run's own, so that "nothing of the job is left" looks at
# this job alone; the servers' directories in a TMPDIR of its own, for the same reason.
cp -r "$ompi_built" "$dir/ompi"
mkdir "$dir/tmp"
printf 'node1\nnode2\n' >"$dir/hosts"

failures=0
fail() { echo "FAIL [$engine, $n tasks] $*"; failures=$((failures + 1)); }

# Runs zul on node1 through the engine under test, $n tasks over both nodes in blocks, with the
# variables of $vars (NAME=VALUE ...) in its environment; standard output in $dir/out, standard
# error in $dir/err, zul's status returned.
run() {
  if [ "$engine" = ssh ]; then
    timeout 60 "$bed" exec "$dir/bed" node1 env ${vars:-} TMPDIR="$dir/tmp" MP_HOSTFILE="$dir/hosts" \
      "$zul" -procs "$n" -labelio yes "$@" </dev/null >"$dir/out" 2>"$dir/err"
  else
    timeout 60 "$bed" exec "$dir/bed" node1 env ${vars:-} TMPDIR="$dir/tmp" MP_HOSTFILE=NULL \
      salloc -Q -N2 --ntasks-per-node=$((n / 2)) "$zul" -procs "$n" -labelio yes "$@" \
      </dev/null >"$dir/out" 2>"$dir/err"
  fi
}

said() { printf '%s\n--- stdout:\n%s\n--- stderr:\n%s' "$1" "$(head -c 3000 "$dir/out")" "$(head -c 3000 "$dir/err")"; }

# Nothing of the job outlives it on either node: its tasks, its PMIx servers' directories.
check_nothing_left() {
  local what=$1
  for _ in $(seq 1 50); do pgrep -f "$dir/ompi/" >/dev/null || break; sleep 0.1; done
  if pgrep -f "$dir/ompi/" >/dev/null; then
    fail "$what: processes left after the job: $(pgrep -af "$dir/ompi/")"
    pkill -KILL -f "$dir/ompi/"
  fi
  for _ in $(seq 1 50); do [ -z "$(ls -A "$dir/tmp")" ] && break; sleep 0.1; done
  [ -z "$(ls -A "$dir/tmp")" ] || fail "$what: left in TMPDIR: $(ls -A "$dir/tmp")"
  rm -rf "${dir:?}/tmp/"*
}

for engine in ssh slurm; do
  for n in 2 4; do
    case_start=$SECONDS
    last=$((n - 1))
    # Where the tasks run: in blocks, the first half on node1, the rest on node2.
    want=""
    for t in $(seq 0 $last); do want+="$t: node$((t < n / 2 ? 1 : 2)) "; done
    run hostname
    got=$(sort "$dir/out" | tr '\n' ' ')
    [ "$got" = "$want" ] || fail "$(said "placement: '$got', not '$want'")"

    # Every rank sees the whole job, never a job of one; a job that went well says nothing.
    run "$dir/ompi/hello"
    status=$?
    want=$(for t in $(seq 0 $last); do echo "$t: hello from $t of $n"; done)
    [ $status -eq 0 ] && [ "$(sort "$dir/out")" = "$want" ] || fail "$(said "hello: status $status")"
    [ -s "$dir/err" ] && fail "$(said "hello said something on standard error")"
    check_nothing_left hello

    # The token goes once round, from node1 to node2 and back. Over TCP alone the nodes' ranks
    # reach each other only through the bed's addresses (each node has a loopback of its own).
    for btl in "" self,tcp; do
      vars=${btl:+OMPI_MCA_btl=$btl} run "$dir/ompi/ring"
      status=$?
      [ $status -eq 0 ] && [ "$(cat "$dir/out")" = "0: ring total $((n * last / 2)) ok" ] ||
        fail "$(said "ring${btl:+ over $btl}: status $status")"
      [ -s "$dir/err" ] && fail "$(said "ring${btl:+ over $btl} said something on standard error")"
    done
    check_nothing_left ring

    # MPI_Abort(comm, 7) on node2: the job's status is 7, the aborting rank's line is kept and
    # zul names the task.
    run "$dir/ompi/fail" abort
    status=$?
    [ $status -eq 7 ] || fail "$(said "MPI_Abort(7) gave status $status")"
    grep -qx "$last: rank $last calls MPI_Abort" "$dir/out" || fail "$(said "the aborting rank's line is lost")"
    grep -q "^zul: task $last (pid [0-9]*) on node node2 aborted the job with exit code 7$" "$dir/err" ||
      fail "$(said "the abort is not named")"
    check_nothing_left abort
    echo "$engine, $n tasks: $((SECONDS - case_start)) s"
  done
done

if [ $failures -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "Open MPI over nodes: passed (ssh and slurm, 2 and 4 tasks) in $((SECONDS - start)) s"
