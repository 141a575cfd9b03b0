#!/usr/bin/env bash
# An MPI job that only calls MPI_Init and MPI_Finalize (bench/mpi/init_only), 16 tasks over two
# nodes of the test bed (tests/multinode/bed.sh), through zul (a host file; each node's zuld
# exports its topology for the ranks), zul --topology off and mpiexec.hydra -launcher ssh with
# the same host file, interleaved, the first of them rotating from round to round. Every time
# is taken inside node1, so the bed's own entry costs nothing. Prints each way's median and
# range, the export on its own, and the goal line: zul at most half of mpiexec.hydra, met when
# the median of the rounds' own ratios is.
#   bench/pmi_two_nodes.sh [BUILD_DIR] [ROUNDS]
# Needs root and what the bed needs, and the x86_64 build with MPICH (mpiexec.hydra on PATH).
# The lists of figures are split into their numbers on purpose:
# shellcheck disable=SC2086
set -euo pipefail

if [ "${1:-}" = --inside ]; then
  # Inside node1: $2 the build, $3 the rounds, $4 the host file.
  build=$2 rounds=$3 hosts=$4
  zul=$build/bin/zul mpi=$build/bench/mpi/init_only
  ways=(zul "zul --topology off" mpiexec.hydra)
  launch() {
    case $1 in
      0) MP_HOSTFILE=$hosts "$zul" -procs 16 "$mpi" ;;
      1) MP_HOSTFILE=$hosts "$zul" --topology off -procs 16 "$mpi" ;;
      2) mpiexec.hydra -launcher ssh -f "$hosts" -n 16 "$mpi" ;;
    esac
  }
  ms_of() {  # milliseconds (3 decimals) of one run of way $1; a failed run ends the bench
    local start end
    start=$(date +%s%N)
    launch "$1" >/dev/null 2>&1 || { echo "pmi_two_nodes: a run of ${ways[$1]} failed" >&2; return 1; }
    end=$(date +%s%N)
    echo $(( (end - start) / 1000 ))
  }
  declare -a times=("" "" "")
  ratios=""
  for k in 0 1 2; do ms_of $k >/dev/null || exit 1; done  # warm-up, thrown away
  for r in $(seq 0 $((rounds - 1))); do
    declare -a this=()
    for k in 0 1 2; do
      i=$(( (k + r) % 3 ))
      this[i]=$(ms_of $i) || exit 1
      times[i]+="${this[$i]} "
    done
    ratios+="$(awk -v a="${this[0]}" -v b="${this[2]}" 'BEGIN { printf "%.4f", a / b }') "
  done
  exports=""
  dir=$(mktemp -d /tmp/pmi_two_nodes.XXXXXX)
  for _ in $(seq 1 "$rounds"); do
    start=$(date +%s%N)
    "$build/bin/zultopo" --export "$dir/topology.xml" >/dev/null
    end=$(date +%s%N)
    rm -f "$dir/topology.xml"
    exports+="$(( (end - start) / 1000 )) "
  done
  rmdir "$dir"
  # median [min..max] of the numbers on standard input, divided by $1, with $2 decimals
  figure() { sort -g | awk -v d="$1" -v p="$2" '{ v[NR] = $1 / d } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%." p "f [%." p "f..%." p "f]", m, v[1], v[NR] }'; }
  echo "16 tasks over two nodes, $rounds rounds, the ways taking turns; median [min..max], ms"
  for k in 0 1 2; do
    printf '%-20s %s\n' "${ways[$k]}" "$(printf '%s\n' ${times[$k]} | figure 1000 1)"
  done
  printf '%-20s %s\n' "topology export" "$(printf '%s\n' $exports | figure 1000 1) (zultopo on node1, alone)"
  r=$(printf '%s\n' $ratios | figure 1 2)
  median=${r%% *}
  within=$(printf '%s\n' $ratios | awk '$1 <= 0.5' | wc -l)
  verdict=$(awk -v m="$median" 'BEGIN { print (m <= 0.5) ? "met" : "NOT met" }')
  echo "goal x16, two nodes: zul / mpiexec.hydra $r <= 0.5: $verdict ($within of $rounds runs)"
  exit 0
fi

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/x86_64}" && pwd)
rounds=${2:-10}
bed=$here/tests/multinode/bed.sh
[ -x "$build/bin/zul" ] || { echo "no zul in $build/bin: build first" >&2; exit 1; }
[ -x "$build/bench/mpi/init_only" ] || { echo "pmi_two_nodes: skipped: no MPI programs (x86_64 build with MPICH)" >&2; exit 0; }
command -v mpiexec.hydra >/dev/null || { echo "pmi_two_nodes: skipped: no mpiexec.hydra on PATH" >&2; exit 0; }
"$here/tests/multinode/bed_available.sh" >&2 || exit 1

dir=$(mktemp -d /tmp/pmi_two_nodes.XXXXXX)
trap '"$bed" down "$dir/bed" >/dev/null 2>&1; rm -rf "$dir"' EXIT
"$bed" up "$dir/bed" 2 >/dev/null
printf 'node1\nnode2\n' >"$dir/hosts"
"$bed" exec "$dir/bed" node1 bash "$here/bench/pmi_two_nodes.sh" --inside "$build" "$rounds" "$dir/hosts"
