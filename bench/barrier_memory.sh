#!/usr/bin/env bash
# zul's memory in a PMI barrier as the node count grows: for each NODES given, a job over a host
# file of that many names, every node's zuld started here by the stand-in remote shell
# (tests/support/fake_rsh.sh), RANKS tasks a node each putting PUTS values of BYTES bytes
# (bench/pmi_barrier_loop) and entering the barrier, whose release then carries every value of
# the job to every node. zul's VmHWM and VmRSS are sampled from /proc every 20 ms while it runs;
# the table gives, per node count, the release's size, the job's time and zul's peak RSS (VmHWM),
# median and range over ROUNDS runs, the node counts interleaved.
#   bench/barrier_memory.sh [BUILD_DIR] [ROUNDS] [RANKS] [BYTES] [PUTS] [NODES...]
# Defaults: build/x86_64, 3 rounds, 16 ranks of one 500-byte value, 100 400 1000 nodes. Each
# node is a zuld and RANKS tasks on this machine: mind its process limit and memory.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/x86_64}" && pwd)
rounds=${2:-3}
ranks=${3:-16}
bytes=${4:-500}
values=${5:-1}
shift $(( $# < 5 ? $# : 5 ))
nodes_list=("$@")
[ ${#nodes_list[@]} -gt 0 ] || nodes_list=(100 400 1000)
zul=$build/bin/zul
task=$build/bench/pmi_barrier_loop
[ -x "$zul" ] && [ -x "$task" ] || { echo "no zul or bench/pmi_barrier_loop in $build: build first" >&2; exit 1; }

dir=$(mktemp -d /tmp/zulbarriermem.XXXXXX)
trap 'rm -rf "$dir"' EXIT

# One run: prints "HWM_KB RSS_MAX_KB MS" (zul's peak as the kernel kept it, the largest VmRSS
# seen, the job's wall time).
run_one() {
  local nodes=$1 hosts=$dir/hosts.$1 pid hwm=0 rss=0 start end line
  [ -f "$hosts" ] || seq -f 'node%04g' 1 "$nodes" >"$hosts"
  start=$(date +%s%N)
  ZUL_RSH="$here/tests/support/fake_rsh.sh" ZUL_HELLO_LIMIT=120 \
    "$zul" -procs $((nodes * ranks)) -hostfile "$hosts" "$task" "$bytes" 0 "$values" \
    >"$dir/out" 2>"$dir/err" &
  pid=$!
  while [ -r "/proc/$pid/status" ]; do
    while read -r line; do
      case $line in
        VmHWM:*) line=${line#VmHWM:}; line=${line% kB}; hwm=$((line > hwm ? line : hwm)) ;;
        VmRSS:*) line=${line#VmRSS:}; line=${line% kB}; rss=$((line > rss ? line : rss)) ;;
      esac
    done <"/proc/$pid/status" 2>/dev/null || true
    sleep 0.02
  done
  if ! wait "$pid"; then
    echo "the job of $nodes nodes failed:" >&2
    head -c 2000 "$dir/err" >&2
    exit 1
  fi
  end=$(date +%s%N)
  echo "$hwm $rss $(( (end - start) / 1000000 ))"
}

# The release holds every task's values with their keys (addr-RANK-K), as the PMI server keeps
# them: about this many bytes.
release_bytes() {
  local nodes=$1
  echo $(( nodes * ranks * values * (bytes + 12) ))
}

declare -A hwms times
for _ in $(seq 1 "$rounds"); do
  for nodes in "${nodes_list[@]}"; do
    result=$(run_one "$nodes") || exit 1
    read -r hwm rss ms <<<"$result"
    hwms[$nodes]+="$hwm "
    times[$nodes]+="$ms "
    echo "  $nodes nodes: VmHWM $hwm kB, largest VmRSS seen $rss kB, $ms ms" >&2
  done
done

# Median and range of a list of numbers, divided by div, with the format given.
stats() {
  local div=$1 fmt=$2
  shift 2
  printf '%s\n' "$@" | sort -n | awk -v d="$div" -v f="$fmt" '
    { v[NR] = $1 / d } END {
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf f " " f " " f, m, v[1], v[NR] }'
}

echo "$ranks ranks a node, $values value(s) of $bytes B each; $rounds rounds"
printf '%6s %8s %12s %10s %10s %10s %10s %10s %10s\n' nodes tasks release_MiB \
  hwm_MiB min max job_s min max
for nodes in "${nodes_list[@]}"; do
  # shellcheck disable=SC2086
  printf '%6d %8d %12.1f %s %s\n' "$nodes" $((nodes * ranks)) \
    "$(awk -v b="$(release_bytes "$nodes")" 'BEGIN { print b / 1048576 }')" \
    "$(stats 1024 '%10.1f' ${hwms[$nodes]})" "$(stats 1000 '%10.2f' ${times[$nodes]})"
done
