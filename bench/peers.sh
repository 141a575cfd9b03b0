#!/usr/bin/env bash
# Launch times of other job launchers next to ours: the same plain program started as N tasks
# on this machine by mpiexec.hydra (MPICH), mpirun.openmpi (Open MPI), zul, and the bare
# fork/exec/wait driver. Installs Debian's mpich and openmpi-bin when they are missing. Not a
# test: it only prints figures.
#
#   bench/peers.sh [RUNS]      (default 20 launches per launcher and N, interleaved; the median,
#                               the interquartile range and the extremes are printed)
# Environment: BUILD (default build/x86_64), PROGRAM (default /bin/true), COUNTS ("1 4 16").
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
build=${BUILD:-build/x86_64}
program=${PROGRAM:-/bin/true}
counts=${COUNTS:-"1 4 16"}

need=()
command -v mpiexec.hydra >/dev/null || need+=(mpich)
command -v mpirun.openmpi >/dev/null || need+=(openmpi-bin)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
fi

# Open MPI refuses root unless told, and wants to be told it may put more tasks than cores.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
ompi_flags=(--oversubscribe --mca btl self,vader)

zul=$(find "$build/bin" -name zul -type f -perm -u+x 2>/dev/null | head -n 1)

# sample_ms N CMD...: the time of one launch of N copies of the command (N=1 for another
# launcher), in milliseconds, on the bare driver's clock. A failing run stops the script.
driver=$build/bench/bench_bare_launch
if [ ! -x "$driver" ]; then
  echo "$driver is missing: build the benchmarks first (cmake --build --preset x86_64)" >&2
  exit 1
fi
sample_ms() {
  local n=$1; shift
  timeout 600 "$driver" -r 1 "$n" -- "$@" | sed -n 's/.*median *\([0-9.]*\) ms.*/\1/p'
}

# summary SAMPLE...: "median (q1 .. q3, min .. max)" of the samples, in ms.
summary() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
    END { q = int(NR / 4); printf "%8.2f  (%.2f .. %.2f, %.2f .. %.2f)", v[int(NR / 2) + 1],
          v[q + 1], v[int(3 * NR / 4) + 1], v[1], v[NR] }'
}

names=(bare mpiexec.hydra mpirun.openmpi zul)
echo "launch of N copies of $program: median (interquartile range, min .. max) in ms of $runs"
echo "launches each, the launchers taken in turn sample by sample (rotating which goes first)"
for n in $counts; do
  declare -a s0=() s1=() s2=() s3=()
  for ((r = 0; r < runs; r++)); do
    for ((k = 0; k < 4; k++)); do
      which=$(((k + r) % 4))
      case $which in
        0) s0+=("$(sample_ms "$n" "$program")") ;;
        1) s1+=("$(sample_ms 1 mpiexec.hydra -n "$n" "$program")") ;;
        2) s2+=("$(sample_ms 1 mpirun.openmpi "${ompi_flags[@]}" -n "$n" "$program")") ;;
        3) [ -n "$zul" ] && s3+=("$(sample_ms 1 "$zul" -procs "$n" "$program")") ;;
      esac
    done
  done
  echo "N=$n"
  printf '  %-16s %s\n' "${names[0]}" "$(summary "${s0[@]}")"
  printf '  %-16s %s\n' "${names[1]}" "$(summary "${s1[@]}")"
  printf '  %-16s %s\n' "${names[2]}" "$(summary "${s2[@]}")"
  if [ ${#s3[@]} -gt 0 ]; then printf '  %-16s %s\n' "${names[3]}" "$(summary "${s3[@]}")"; fi
done
[ -n "$zul" ] || echo "(zul is not built in $build: its row is missing)"
