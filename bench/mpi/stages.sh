#!/usr/bin/env bash
# Where the time of an MPI start goes: the same MPI_Init + MPI_Finalize program run as N tasks
# under zul, under mpiexec.hydra and as N singletons, with a preload (stage_stamps.c) stamping
# MPICH's stages in every rank: hwloc's topology, UCX's set-up, each PMI request and reply.
# Prints, per stage, when the ranks reached it in ms from the launch: the median rank and the
# slowest one, each the median over the runs. Not a test: it only prints figures.
#
#   bench/mpi/stages.sh [N] [RUNS]     (default 16 tasks, 5 runs of each way)
# Environment: BUILD (default build/x86_64). Variables such as HWLOC_XMLFILE pass through to
# the ranks.
set -euo pipefail
cd "$(dirname "$0")/../.."
n=${1:-16}
runs=${2:-5}
build=${BUILD:-build/x86_64}
program=$build/bench/mpi/init_only
zul=$build/bin/zul
[ -x "$program" ] || { echo "stages.sh: no $program (x86_64 build with MPICH only)"; exit 0; }
command -v mpiexec.hydra >/dev/null || { echo "stages.sh: no mpiexec.hydra (install mpich)"; exit 0; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cc -O2 -shared -fPIC -o "$tmp/stamps.so" bench/mpi/stage_stamps.c -ldl

# run WAY RUN: one job, its stamps in $tmp/WAY.RUN, the launch time in its file "start".
run() {
  local dir=$tmp/$1.$2
  mkdir -p "$dir"
  date +%s.%N >"$dir/start"
  case $1 in
    zul) STAGE_STAMPS_DIR=$dir LD_PRELOAD=$tmp/stamps.so "$zul" -procs "$n" "$program" >/dev/null ;;
    hydra) STAGE_STAMPS_DIR=$dir LD_PRELOAD=$tmp/stamps.so mpiexec.hydra -n "$n" "$program" >/dev/null ;;
    singletons)
      # Each in a session of its own, as both launchers start their tasks.
      for _ in $(seq "$n"); do
        env -u PMI_FD -u PMI_RANK -u PMI_SIZE STAGE_STAMPS_DIR="$dir" LD_PRELOAD="$tmp/stamps.so" \
          setsid -w "$program" >/dev/null &
      done
      wait ;;
  esac
}

for r in $(seq "$runs"); do
  for way in zul hydra singletons; do run "$way" "$r"; done
done

# Lines "STAGE RUN MS" from each rank's stamps (files without MPI_Init are the launchers'):
# the n-th barrier and its release are stages of their own, other repeats count once.
stage_lines() {
  local way=$1
  for dir in "$tmp/$way".*; do
    local r=${dir##*.} start
    start=$(cat "$dir/start")
    for f in "$dir"/stamps.*; do
      grep -q MPI_Init "$f" || continue
      awk -v run="$r" -v start="$start" '{
        s = $2; k = ++seen[s]
        if (s ~ /barrier/) s = s "#" k; else if (k > 1) next
        printf "%s %s %.3f\n", s, run, ($1 - start) * 1000
      }' "$f"
    done
  done
}

# The middle of each group of lines that share their first field, by field F (sorted so).
middle() {
  awk -v f="$1" '$1 != key { if (cnt) print key, v[int((cnt + 1) / 2)]; key = $1; cnt = 0 }
                 { v[++cnt] = $f }
                 END { if (cnt) print key, v[int((cnt + 1) / 2)] }'
}

for way in zul hydra singletons; do
  echo "== $way, $n tasks: median rank, slowest rank (ms from the launch), stage"
  # Per stage and run: the median rank's time and the slowest rank's.
  stage_lines "$way" | sort -k1,1 -k2,2n -k3,3n | awk '
    function flush() { if (cnt) print key, run, v[int((cnt + 1) / 2)], v[cnt]; cnt = 0 }
    $1 != key || $2 != run { flush(); key = $1; run = $2 }
    { v[++cnt] = $3 }
    END { flush() }' >"$tmp/per_run"
  sort -k1,1 -k3,3n "$tmp/per_run" | middle 3 >"$tmp/median"
  sort -k1,1 -k4,4n "$tmp/per_run" | middle 4 >"$tmp/slowest"
  join "$tmp/median" "$tmp/slowest" | awk '{ printf "%10.1f %10.1f  %s\n", $2, $3, $1 }' | sort -n
done
