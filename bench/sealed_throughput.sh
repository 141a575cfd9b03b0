#!/usr/bin/env bash
# How fast a multi-node output stream crosses the links, sealed or not, on a 2-node bed
# (tests/multinode/bed.sh) inside one allocation: TASKS tasks a node, each writing MIB MiB of
# 80-byte lines to its standard output (bench/jobs/task_output), zul's own standard output to
# /dev/null. Kinds, interleaved run by run: zul with one step for every node's zuld (links
# connecting back over TCP, every record sealed), zul with a step per node
# (ZUL_SLURM_STEPS=per-node, links on srun's standard streams, not sealed by zul), and zul over
# ssh (a host file; ssh encrypts), and zul with a remote shell that only enters the node's
# namespace (the links on pipes, no network and no cipher: what the stream costs unencrypted).
# The table gives each kind's job time, median and range over
# ROUNDS runs, and its rate in MiB/s at the median; then the sealed rate over each other.
#   bench/sealed_throughput.sh [BUILD_DIR] [ROUNDS] [MIB] [TASKS]
# Needs root and what the bed needs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/x86_64}" && pwd)
rounds=${2:-5}
mib=${3:-64}
tasks=${4:-4}
zul=$build/bin/zul
task=$build/bench/jobs/task_output
bed=$here/tests/multinode/bed.sh
[ -x "$zul" ] && [ -x "$task" ] || { echo "no zul or bench/jobs/task_output in $build: build first" >&2; exit 1; }
. "$here/bench/interleaved_launches.sh"
. "$here/bench/bed_session.sh"
bench_bed zulsealedbench 2
hosts=$(hosts_of 2)
# Inside the allocation as zul sees one: its job and nodes, no host file.
alloc=(env MP_HOSTFILE=NULL SLURM_JOB_ID="$jobid" SLURM_JOB_NODELIST="node[1-2]")

# The remote shell without a network: the command runs in the node's namespace, its link on
# nsenter's standard streams.
cat >"$dir/bed_rsh.sh" <<END
#!/bin/sh
while [ \$# -gt 0 ] && [ "\$1" != "--" ]; do shift; done
shift
host=\$1
shift
exec "$bed" exec "$dir/bed" "\$host" sh -c "\$*"
END
chmod +x "$dir/bed_rsh.sh"

procs=$((2 * tasks))
kinds=(zul-sealed zul-per-node zul-ssh zul-pipes)
launch() {
  case $1 in
    zul-sealed)   in_bed "${alloc[@]}" "$zul" -procs "$procs" "$task" "$mib" 80 ;;
    zul-per-node) in_bed "${alloc[@]}" ZUL_SLURM_STEPS=per-node "$zul" -procs "$procs" "$task" "$mib" 80 ;;
    zul-ssh)      in_bed env MP_HOSTFILE="$hosts" "$zul" -procs "$procs" "$task" "$mib" 80 ;;
    zul-pipes)    in_bed env ZUL_RSH="$dir/bed_rsh.sh" MP_HOSTFILE="$hosts" "$zul" -procs "$procs" "$task" "$mib" 80 ;;
  esac >/dev/null
}
table=$(interleaved_launches "$rounds")
total=$((procs * mib))
echo "$procs tasks on 2 nodes, $mib MiB each: $total MiB a run; $rounds runs"
awk -v total="$total" '
  NR == 1 { printf "%s %10s\n", $0, "MiB_s"; next }
  { printf "%s %10.1f\n", $0, total / ($2 / 1000); rate[$1] = total / ($2 / 1000) }
  END {
    printf "sealed / per-node (unsealed): %.2f\n", rate["zul-sealed"] / rate["zul-per-node"]
    printf "sealed / ssh:                 %.2f\n", rate["zul-sealed"] / rate["zul-ssh"]
    printf "sealed / pipes (unencrypted): %.2f\n", rate["zul-sealed"] / rate["zul-pipes"] }' <<<"$table"
in_bed scancel "$jobid" >/dev/null 2>&1 || true
