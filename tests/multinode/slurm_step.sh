#!/usr/bin/env bash
# Inside a Slurm allocation of three nodes of the test bed zul starts every node's zuld with one
# srun, and each connects back. Checked: a single srun (a wrapper on PATH logs every srun zul
# starts), the job over all three nodes, strangers refused without disturbing the job, and a node
# that never connects ending the job, named, with nothing of the step left on any node.
#   slurm_step.sh ZUL JOB_TASK
# Exit 77 (skipped) where the bed cannot be built here.
set -uo pipefail
zul=$1
job_task_built=$2
. "$(dirname "$0")/bed_session.sh"
bed_session zulstep 3 "$job_task_built"
real_srun=$(command -v srun)

# srun as zul finds it on PATH: logs its command line, runs WRAP_BEFORE (bash, with zul's
# address in $addr and $port) and runs the real srun, the daemon swapped for WRAP_DAEMON if set.
mkdir "$dir/wrap"
cat >"$dir/wrap/srun" <<WRAP
#!/bin/bash
printf '%s\n' "\$*" >>"$dir/srun.log"
addr=\${ZUL_CONNECT%:*} port=\${ZUL_CONNECT##*:}
[ -n "\${WRAP_BEFORE:-}" ] && eval "\$WRAP_BEFORE"
args=("\$@")
[ -n "\${WRAP_DAEMON:-}" ] && args[\$((\${#args[@]} - 1))]=\$WRAP_DAEMON
exec $real_srun "\${args[@]}"
WRAP
chmod +x "$dir/wrap/srun"

failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
run() {
  timeout 90 "$bed" exec "$dir/bed" node1 env PATH="$dir/wrap:$PATH" MP_HOSTFILE=NULL "$@" \
    salloc -Q -N3 --ntasks-per-node=1 "$zul" -procs 3 "$job_task" info </dev/null
}
want="info 0 0;node1;0 info 1 1;node2;1 info 2 2;node3;2 "

# One srun for the three nodes, and the job over the connections.
rm -f "$dir/srun.log"
got=$(run 2>"$dir/err" | sort | tr '\n' ' ')
[ "$got" = "$want" ] || fail "one step: '$got' $(cat "$dir/err")"
[ -s "$dir/err" ] && fail "a job that went well said: $(cat "$dir/err")"
[ "$(wc -l <"$dir/srun.log")" -eq 1 ] || fail "srun started $(wc -l <"$dir/srun.log") times: $(cat "$dir/srun.log")"
grep -q -- "--nodes=3 .*--ntasks-per-node=1 --nodelist=node1,node2,node3 " "$dir/srun.log" ||
  fail "srun's command line: $(cat "$dir/srun.log")"

# Strangers connect before the daemons: garbage, a daemon with the wrong secret, a daemon of a
# node not in the job. Each is refused and named; the job runs as before.
zuld=$(dirname "$zul")/zuld
before="exec 3<>/dev/tcp/\$addr/\$port; printf 'GET / HTTP/1.0\r\n\r\n' >&3; exec 3>&-
ZUL_JOB_SECRET=$(printf '%064d' 0) SLURMD_NODENAME=node2 $zuld 2>/dev/null
SLURMD_NODENAME=node7 $zuld 2>/dev/null"
got=$(run WRAP_BEFORE="$before" 2>"$dir/err" | sort | tr '\n' ' ')
[ "$got" = "$want" ] || fail "with strangers: '$got' $(cat "$dir/err")"
for said in "it does not speak zul's connect-back" \
            "its proof for node node2 is not made with this job's secret" \
            "it names node node7, which is not one of this job's"; do
  grep -q "zul: refused a connection from .*: $said" "$dir/err" || fail "not refused: $said: $(cat "$dir/err")"
done

# node3's daemon never starts: the job ends within the bound, node3 named, the step cancelled.
cat >"$dir/maybe_zuld" <<MAYBE
#!/bin/sh
[ "\$SLURMD_NODENAME" = node3 ] && exec sleep 301
exec $zuld
MAYBE
chmod +x "$dir/maybe_zuld"
start=$SECONDS
run ZUL_CONNECT_TIMEOUT=3 WRAP_DAEMON="$dir/maybe_zuld" >"$dir/out" 2>"$dir/err"
status=$?
[ $status -eq 1 ] || fail "a node that never connects gave status $status: $(cat "$dir/err")"
[ $((SECONDS - start)) -le 20 ] || fail "a node that never connects took $((SECONDS - start)) s"
grep -q "zul: node(s) node3 did not connect back within 3 s; the job is ended" "$dir/err" ||
  fail "the missing node is not named: $(cat "$dir/err")"
for _ in $(seq 1 100); do pgrep -f "sleep 301|$zuld" >/dev/null || break; sleep 0.1; done
if pgrep -f "sleep 301|$zuld" >/dev/null; then
  fail "left after the job ended: $(pgrep -af "sleep 301|$zuld")"
  pkill -KILL -f "sleep 301"
fi

[ $failures -eq 0 ] && echo "all slurm step cases passed"
exit $((failures > 0))
