# shellcheck shell=bash
# Sourced by bench/multinode_launch.sh once its bed is up (bench_bed, counts, first, most): zul's
# own cost as the node count grows, over ssh and inside Slurm at the first and the last node
# count. From /proc while a job of one `sleep 2` per node runs: zul's peak resident memory
# (VmHWM), the most descriptors it held open, its threads, and the remote shells or srun it
# started (how many, and their resident memory together); then each per node beyond the first
# count. With valgrind, callgrind counts zul's instructions: for a whole job of /bin/true at
# both counts (per node beyond the first), and in a flood of labelled lines from every node,
# less those of the same job printing nothing, divided by the frames zul read (its calls of
# the frame reader's next()).
#   zul_node_cost

# ENGINE N: "hwm_kB fds threads children children_rss_kB", the largest seen during the job.
sample_zul() {
  local engine=$1 n=$2 runner pid="" hwm=0 fds=0 threads=0 kids=0 krss=0 v k r
  if [ "$engine" = ssh ]; then
    in_bed env MP_HOSTFILE="$(hosts_of "$n")" "$zul" -procs "$n" sleep 2 >/dev/null &
  else
    in_alloc "$n" "$zul" -procs "$n" sleep 2 >/dev/null &
  fi
  runner=$!
  for _ in $(seq 1 500); do pid=$(pgrep -n -f "^$zul -procs $n sleep 2\$") && break; sleep 0.01; done
  [ -n "$pid" ] || { echo "no zul seen" >&2; wait "$runner"; echo "0 0 0 0 0"; return; }
  while [ -d "/proc/$pid" ] && kill -0 "$runner" 2>/dev/null; do
    v=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    [ -n "$v" ] && hwm=$v
    v=$(awk '/^Threads/ { t = $2 } END { print t + 0 }' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ "$v" -gt "$threads" ] && threads=$v
    v=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    [ "$v" -gt "$fds" ] && fds=$v
    k=0 r=0
    for v in $(pgrep -P "$pid"); do
      k=$((k + 1)); r=$((r + $(awk '/^VmRSS/ { k = $2 } END { print k + 0 }' "/proc/$v/status" 2>/dev/null || echo 0)))
    done
    [ $k -gt $kids ] && kids=$k
    [ $r -gt $krss ] && krss=$r
    sleep 0.02
  done
  wait "$runner"
  echo "$hwm $fds $threads $kids $krss"
}

# FILE: the calls of FrameReader::next and the instructions of the whole run in a callgrind file.
callgrind_counts() {
  awk '/^c?fn=\([0-9]+\)/ { id = $1; sub(/^c?fn=/, "", id)
                           if (NF > 1) names[id] = substr($0, index($0, " ") + 1) }
       /^cfn=/ { callee = names[id] }
       /^calls=/ { split(substr($0, 7), c, " "); if (callee ~ /FrameReader::next\(/) calls += c[1] }
       /^summary:/ { total = $2 }
       END { print calls + 0, total + 0 }' "$1"
}

zul_node_cost() {
  local engine a b d=$((most - first))
  echo "zul's own cost, sampled from /proc during a job of one 'sleep 2' per node:"
  printf '%-6s %6s %12s %9s %8s %9s %15s\n' engine nodes peak_rss_kB open_fds threads children children_rss_kB
  for engine in ssh slurm; do
    read -r -a a <<<"$(sample_zul "$engine" "$first")"
    read -r -a b <<<"$(sample_zul "$engine" "$most")"
    printf '%-6s %6s %12s %9s %8s %9s %15s\n' "$engine" "$first" "${a[@]}" "$engine" "$most" "${b[@]}"
    awk -v e="$engine" -v d=$d -v a="${a[*]}" -v b="${b[*]}" 'BEGIN { split(a, x); split(b, y)
      printf "%-6s %6s %12.1f %9.2f %8.2f %9.2f %15.1f\n", e, "+1", (y[1] - x[1]) / d,
        (y[2] - x[2]) / d, (y[3] - x[3]) / d, (y[4] - x[4]) / d, (y[5] - x[5]) / d }'
  done
  echo "(+1: per node beyond $first, from the $first- and $most-node rows)"
  command -v valgrind >/dev/null || { echo "no valgrind: zul's instructions are not counted"; return 0; }
  local e q1 qn
  for e in ssh slurm; do
    read -r -a q1 <<<"$(zul_instructions "$e" "$first" true)"
    read -r -a qn <<<"$(zul_instructions "$e" "$most" true)"
    echo "zul's instructions for a whole job of one /bin/true per node, $e: ${q1[1]} at $first nodes," \
      "${qn[1]} at $most: $(((qn[1] - q1[1]) / d)) per node beyond $first"
  done
  local lines=20000
  read -r -a a <<<"$(zul_instructions ssh "$most" -labelio yes seq 1 "$lines")"
  read -r -a b <<<"$(zul_instructions ssh "$most" -labelio yes true)"
  echo "zul's loop over ssh at $most nodes, $lines labelled lines from each task:" \
    "$((a[1] - b[1])) instructions more than a silent job, over $((a[0] - b[0])) frames:" \
    "$(((a[1] - b[1]) / (a[0] - b[0] > 0 ? a[0] - b[0] : 1))) instructions per frame," \
    "$(((a[1] - b[1]) / (most * lines))) per line"
}

# ENGINE N ARGS...: "frames instructions" of zul running `-procs N ARGS...` under callgrind.
# zul's own file is the one with the most instructions (children that fork and exec at once
# leave small ones).
zul_instructions() {
  local engine=$1 n=$2 out f
  shift 2
  out=$(mktemp -d "$dir/callgrind.XXXXXX")
  local cg=(valgrind -q --tool=callgrind --callgrind-out-file="$out/zul.%p" "$zul" -procs "$n" "$@")
  if [ "$engine" = ssh ]; then in_bed env MP_HOSTFILE="$(hosts_of "$n")" "${cg[@]}" >/dev/null
  else in_alloc "$n" "${cg[@]}" >/dev/null; fi
  for f in "$out"/zul.*; do callgrind_counts "$f"; done | sort -k2 -n | tail -1
}
