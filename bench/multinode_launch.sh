#!/usr/bin/env bash
# Launch time over the test bed (tests/multinode/bed.sh) at 2, 4, 8 and 16 nodes, one task per
# node running /bin/true: zul over ssh (a host file) beside `mpiexec.hydra -launcher ssh` with the
# same host file, and zul inside Slurm (an allocation made beforehand) beside
# `mpiexec.hydra -launcher slurm` and `srun` itself. With MPICH's bench/mpi/init_only built, an
# MPI program that only calls MPI_Init and MPI_Finalize joins as 16 tasks over two nodes, through
# zul, zul --topology off and mpiexec.hydra over ssh. Every run of every launcher and node count
# is interleaved with the others; the table gives the median, the interquartile range and the
# range in milliseconds. Then the goals, met or not, and zul's own cost per node: its peak
# resident memory and open descriptors during a job (sampled from /proc), and the instructions
# its loop spends per frame of a flood of output (callgrind, when valgrind is there).
#   bench/multinode_launch.sh [BUILD_DIR] [ROUNDS]
# Environment: COUNTS (node counts, default "2 4 8 16"; the last is the bed's size).
# Needs root and what the bed needs; installs mpich when mpiexec.hydra is missing.
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/x86_64}
rounds=${2:-20}
read -r -a counts <<<"${COUNTS:-2 4 8 16}"
first=${counts[0]} most=${counts[-1]}
. "$(dirname "$0")/bed_session.sh"
. "$(dirname "$0")/interleaved_launches.sh"
if ! command -v mpiexec.hydra >/dev/null; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mpich >/dev/null
fi
bench_bed zulbench "$most"

# Hydra's Slurm launcher takes its nodes from -hosts (it does not read a hand-made allocation's
# variables): the same first N nodes, started as one srun step.
node_list() { seq -s, -f 'node%g' 1 "$1"; }

kinds=()
for n in "${counts[@]}"; do kinds+=("zul-ssh/$n" "hydra-ssh/$n" "zul-slurm/$n" "hydra-slurm/$n" "srun/$n"); done
mpi=$build/bench/mpi/init_only
[ -x "$mpi" ] && kinds+=(zul-mpi16/2 zul-mpi16-off/2 hydra-mpi16/2)
launch() {
  local n=${1#*/}
  case ${1%/*} in
    zul-ssh)       in_bed env MP_HOSTFILE="$(hosts_of "$n")" "$zul" -procs "$n" /bin/true ;;
    hydra-ssh)     in_bed mpiexec.hydra -launcher ssh -f "$(hosts_of "$n")" -n "$n" /bin/true ;;
    zul-slurm)     in_alloc "$n" "$zul" -procs "$n" /bin/true ;;
    hydra-slurm)   in_alloc "$n" mpiexec.hydra -launcher slurm -hosts "$(node_list "$n")" -n "$n" /bin/true ;;
    srun)          in_alloc "$n" srun --quiet --overlap -N"$n" -n"$n" /bin/true ;;
    zul-mpi16)     in_bed env MP_HOSTFILE="$(hosts_of 2)" "$zul" -procs 16 "$mpi" ;;
    zul-mpi16-off) in_bed env MP_HOSTFILE="$(hosts_of 2)" "$zul" --topology off -procs 16 "$mpi" ;;
    hydra-mpi16)   in_bed mpiexec.hydra -launcher ssh -f "$(hosts_of 2)" -n 16 "$mpi" ;;
  esac
}
echo "launch of one /bin/true per node, $rounds interleaved runs each (after one warming run)"
interleaved_launches "$rounds"

# The goals. Growth is the least-squares slope of the medians over the node counts, in ms per
# node (a ratio of the largest to the smallest count's medians would punish the faster start).
slope() {
  local who=$1 n
  for n in "${counts[@]}"; do echo "$n ${launch_median[$who/$n]}"; done |
    awk '{ x += $1; y += $2; xx += $1 * $1; xy += $1 * $2; c++ }
         END { printf "%.2f", (c * xy - x * y) / (c * xx - x * x) }'
}
verdict() { if awk "BEGIN { exit !($1) }"; then echo met; else echo "NOT met"; fi; }
m() { echo "${launch_median[$1]}"; }
zs=$(slope zul-slurm) ss=$(slope srun) hs=$(slope hydra-slurm) zh=$(slope zul-ssh) hh=$(slope hydra-ssh)
echo
echo "growth, ms per node (slope of the medians over ${counts[*]} nodes):" \
  "zul-slurm $zs, srun $ss, hydra-slurm $hs, zul-ssh $zh, hydra-ssh $hh"
echo "growth, median at $most nodes / at $first:" \
  "zul-slurm $(awk "BEGIN { printf \"%.2f\", $(m zul-slurm/$most) / $(m zul-slurm/$first) }")," \
  "srun $(awk "BEGIN { printf \"%.2f\", $(m srun/$most) / $(m srun/$first) }")," \
  "zul-ssh $(awk "BEGIN { printf \"%.2f\", $(m zul-ssh/$most) / $(m zul-ssh/$first) }")," \
  "hydra-ssh $(awk "BEGIN { printf \"%.2f\", $(m hydra-ssh/$most) / $(m hydra-ssh/$first) }")"
echo "goal: inside Slurm, zul at $most nodes <= 1.2 x srun: $(m zul-slurm/$most) ms vs" \
  "1.2 x $(m srun/$most) ms: $(verdict "$(m zul-slurm/$most) <= 1.2 * $(m srun/$most)")"
echo "goal: zul's growth inside Slurm no steeper than srun's: $zs vs $ss ms per node:" \
  "$(verdict "$zs <= $ss")"
echo "goal: over ssh, zul at $most nodes <= Hydra: $(m zul-ssh/$most) ms vs $(m hydra-ssh/$most) ms:" \
  "$(verdict "$(m zul-ssh/$most) <= $(m hydra-ssh/$most)")"

. "$(dirname "$0")/zul_node_cost.sh"
echo
zul_node_cost
