#!/usr/bin/env bash
# Launch times of other job launchers next to ours: the same plain program started as N tasks
# on this machine by mpiexec.hydra (MPICH), mpirun.openmpi (Open MPI), zul, and the bare
# fork/exec/wait driver. Installs Debian's mpich and openmpi-bin when they are missing. Not a
# test: it only prints figures.
#
#   bench/peers.sh [RUNS]      (default 20 launches per launcher and N; the median is printed)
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

# median_ms N CMD...: the median time of launching N copies of the command (N=1 for another
# launcher), in milliseconds, on the bare driver's clock. A failing run stops the script.
driver=$build/bench/bench_bare_launch
if [ ! -x "$driver" ]; then
  echo "$driver is missing: build the benchmarks first (cmake --build --preset x86_64)" >&2
  exit 1
fi
median_ms() {
  local n=$1; shift
  timeout 600 "$driver" -r "$runs" "$n" -- "$@" | sed -n 's/.*median *\([0-9.]*\) ms.*/\1/p'
}

printf '%-5s %12s %16s %16s %12s\n' N bare mpiexec.hydra mpirun.openmpi zul
for n in $counts; do
  zul_ms=-
  bare=$(median_ms "$n" "$program")
  hydra=$(median_ms 1 mpiexec.hydra -n "$n" "$program")
  ompi=$(median_ms 1 mpirun.openmpi "${ompi_flags[@]}" -n "$n" "$program")
  [ -n "$zul" ] && zul_ms=$(median_ms 1 "$zul" -procs "$n" "$program")
  printf '%-5s %12s %16s %16s %12s   (median ms of %d launches)\n' \
    "$n" "$bare" "$hydra" "$ompi" "$zul_ms" "$runs"
done
[ -n "$zul" ] || echo "(zul is not built in $build: its column is empty)"
