#!/bin/bash
# Stands in for srun on PATH, so the Slurm engine's daemons run on this machine: logs its
# command line to FAKE_SRUN_LOG (one line per srun started), then
#  - for a job-wide step (ZUL_CONNECT in its environment) starts the last word, zuld, once per
#    node of --nodelist with SLURMD_NODENAME set, as slurmd would, except the nodes named in
#    FAKE_SRUN_SKIP (nodes that never connect back); FAKE_SRUN_THEN (bash) runs after them, with
#    $zuld, $addr and $port at hand, to play a stranger or a second daemon;
#  - for a per-node step runs zuld on its own standard streams, which are the link.
# SIGTERM, as srun's cancelling of its step, ends every daemon it started.
printf '%s\n' "$*" >>"${FAKE_SRUN_LOG:-/dev/null}"
zuld=${!#}
if [ -z "$ZUL_CONNECT" ]; then
  exec "$zuld"
fi
nodes=
for a in "$@"; do
  case $a in --nodelist=*) nodes=${a#--nodelist=} ;; esac
done
addr=${ZUL_CONNECT%:*}
port=${ZUL_CONNECT##*:}
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; exit 143' TERM
for node in ${nodes//,/ }; do
  case ",$FAKE_SRUN_SKIP," in *",$node,"*) continue ;; esac
  SLURMD_NODENAME=$node "$zuld" &
  pids+=($!)
done
if [ -n "$FAKE_SRUN_THEN" ]; then
  eval "$FAKE_SRUN_THEN" &
  pids+=($!)
fi
status=0
for p in "${pids[@]}"; do
  wait "$p" || status=$?
done
exit $status
