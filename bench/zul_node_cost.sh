# Sourced by bench/multinode_launch.sh once its bed is up (bench_bed, counts, first, most): zul's
# own cost as the node count grows, from /proc while a job of one `sleep 2` per node runs, over
# ssh and inside Slurm at the first and the last node count: zul's peak resident memory (VmHWM),
# the most descriptors it held open, its threads, and the remote shells or srun it started (how many, and
# their resident memory together); then each per node beyond the first count. With valgrind,
# the instructions zul's loop spends per frame: callgrind counts zul's instructions in a flood
# of labelled lines from every node, less those of the same job printing nothing, divided by
# the frames zul read (its calls of the frame reader's next()).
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
  command -v valgrind >/dev/null || { echo "no valgrind: the loop's work per frame is not measured"; return 0; }
  local cg=$dir/callgrind lines=20000 flood quiet
  mkdir -p "$cg"
  in_bed env MP_HOSTFILE="$(hosts_of "$most")" valgrind -q --tool=callgrind \
    --callgrind-out-file="$cg/flood.%p" "$zul" -procs "$most" -labelio yes seq 1 "$lines" >/dev/null
  in_bed env MP_HOSTFILE="$(hosts_of "$most")" valgrind -q --tool=callgrind \
    --callgrind-out-file="$cg/quiet.%p" "$zul" -procs "$most" -labelio yes true >/dev/null
  # zul's own file is the one with the most instructions (forked children that exec at once
  # leave small ones).
  flood=$(for f in "$cg"/flood.*; do callgrind_counts "$f"; done | sort -k2 -n | tail -1)
  quiet=$(for f in "$cg"/quiet.*; do callgrind_counts "$f"; done | sort -k2 -n | tail -1)
  read -r -a a <<<"$flood"
  read -r -a b <<<"$quiet"
  echo "zul's loop over ssh at $most nodes, $lines labelled lines from each task:" \
    "$((a[1] - b[1])) instructions more than a silent job, over $((a[0] - b[0])) frames:" \
    "$(((a[1] - b[1]) / (a[0] - b[0] > 0 ? a[0] - b[0] : 1))) instructions per frame," \
    "$(((a[1] - b[1]) / (most * lines))) per line"
}
