#!/usr/bin/env bash
# What one PMI barrier costs under zul's Slurm engine beside zul over ssh, on a 2-node bed
# (tests/multinode/bed.sh): TASKS tasks of bench/pmi_barrier_loop, one per node by default, each
# entering COUNT PMI barriers (barrier_in, barrier_out) in a loop after one put; rank 0 times
# the loop. Kinds, interleaved run by run: zul inside an allocation with one step for every
# node's zuld (links connecting back, sealed), the same with a step per node
# (ZUL_SLURM_STEPS=per-node, links on srun's standard streams), and zul over ssh with a host
# file. The table gives the microseconds per barrier, median and range over ROUNDS runs.
#   bench/pmi_barrier_slurm.sh [BUILD_DIR] [ROUNDS] [COUNT] [TASKS]
# Needs root and what the bed needs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/x86_64}" && pwd)
rounds=${2:-10}
count=${3:-200}
tasks=${4:-2}
zul=$build/bin/zul
task=$build/bench/pmi_barrier_loop
bed=$here/tests/multinode/bed.sh
[ -x "$zul" ] && [ -x "$task" ] || { echo "no zul or bench/pmi_barrier_loop in $build: build first" >&2; exit 1; }
. "$here/bench/bed_session.sh"
bench_bed zulpmibarrier 2
hosts=$(hosts_of 2)
# Inside the allocation as zul sees one: its job and nodes, no host file.
alloc=(env MP_HOSTFILE=NULL SLURM_JOB_ID="$jobid" SLURM_JOB_NODELIST="node[1-2]")

kinds=(zul-slurm zul-slurm-per-node zul-ssh)
run() {
  case $1 in
    zul-slurm)          in_bed "${alloc[@]}" "$zul" -procs "$tasks" "$task" 460 "$count" ;;
    zul-slurm-per-node) in_bed "${alloc[@]}" ZUL_SLURM_STEPS=per-node "$zul" -procs "$tasks" "$task" 460 "$count" ;;
    zul-ssh)            in_bed env MP_HOSTFILE="$hosts" "$zul" -procs "$tasks" "$task" 460 "$count" ;;
  esac
}
# The microseconds per barrier rank 0 printed.
per_barrier() {
  local out
  out=$(run "$1") || { echo "the $1 run failed: $out" >&2; exit 1; }
  awk '$1 == "barriers" { print $6 }' <<<"$out"
}

declare -A runs
for kind in "${kinds[@]}"; do per_barrier "$kind" >/dev/null; done  # warm up
for _ in $(seq 1 "$rounds"); do
  for kind in "${kinds[@]}"; do runs[$kind]+="$(per_barrier "$kind") "; done
done
echo "$tasks tasks on 2 nodes, $count PMI barriers a run, $rounds runs"
printf '%-20s %12s %10s %10s\n' launcher us_median min max
for kind in "${kinds[@]}"; do
  # shellcheck disable=SC2086
  printf '%s\n' ${runs[$kind]} | sort -n | awk -v k="$kind" '
    { v[NR] = $1 } END {
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%-20s %12.1f %10.1f %10.1f\n", k, m, v[1], v[NR] }'
done
in_bed scancel "$jobid" >/dev/null 2>&1 || true
