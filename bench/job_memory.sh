#!/usr/bin/env bash
# zul's and zuld's peak resident memory in jobs that move a lot through them: the jobs of
# jobs_large_frames_test (a device exchange of 4 x 8 MiB, a PMI barrier with ~72 MiB of puts on
# one node, a 64 MiB control message under --trace) and ordered output held past its memory
# bound (100 tasks x 20 MiB, and 1 GiB from 8 tasks), the held output spilling to TMPDIR.
# While a job runs, VmHWM of zul and of every zuld below it is read from /proc every 50 ms; a
# process's last reading is its peak (VmHWM only grows). Prints per case the job's status and
# time, zul's and the largest zuld's peak (KiB), median and range over ROUNDS runs, the cases
# interleaved round by round.
#   bench/job_memory.sh [BUILD_DIR] [ROUNDS] [CASE...]
# Cases: bigdev pmibulk tracecut ordered100 ordered1g (default: all), and unordered100 (the
# 100 x 20 MiB job without ordering, to compare). Defaults: build/x86_64,
# 3 rounds. The ordered cases need some 2 GiB free in TMPDIR (default /tmp).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/x86_64}" && pwd)
rounds=${2:-3}
shift $(( $# < 2 ? $# : 2 ))
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(bigdev pmibulk tracecut ordered100 ordered1g)
zul=$build/bin/zul
job_task=$build/tests/support/job_task
raw_client=$build/tests/pmi/zul_pmi_raw_client
for p in "$zul" "$job_task" "$raw_client"; do
  [ -x "$p" ] || { echo "no $p: build $build first" >&2; exit 1; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/zuljobmem.XXXXXX")
trap 'rm -rf "$dir"' EXIT
mib=$((1 << 20))

# The command line of each case (after zul), as the tests run them.
args_of() {
  case $1 in
    bigdev) echo "-procs 4 $job_task bigdev $((8 * mib))" ;;
    pmibulk) echo "-procs 2 $raw_client bulk $((34 * mib))" ;;
    tracecut) echo "--trace $dir/trace -procs 2 $job_task bigdeposit $((64 * mib - 12 - 11))" ;;
    ordered100) echo "-procs 100 -stdoutmode ordered head -c $((20 * mib)) /dev/zero" ;;
    ordered1g) echo "-procs 8 -stdoutmode ordered head -c $((128 * mib)) /dev/zero" ;;
    unordered100) echo "-procs 100 head -c $((20 * mib)) /dev/zero" ;;
    *) echo "unknown case $1" >&2; exit 2 ;;
  esac
}

# Peak of one process's VmHWM, kept in hwm[pid].
declare -A hwm
sample() {
  local pid=$1 line
  line=$(grep -s '^VmHWM:' "/proc/$pid/status") || return 0
  line=${line#VmHWM:}; line=${line% kB}; line=${line// /}
  if [ -n "$line" ] && (( line > ${hwm[$pid]:-0} )); then hwm[$pid]=$line; fi
}
# Every zuld below zul (its own child, or started through a remote shell).
zulds_below() {
  local p
  for p in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    if [ "$(cat /proc/"$p"/comm 2>/dev/null)" = zuld ]; then echo "$p"; fi
    zulds_below "$p"
  done
}

# One run: prints "STATUS MS ZUL_KIB ZULD_KIB".
run_one() {
  local pid start end rc p zuld=0 daemons=()
  hwm=()
  start=$(date +%s%N)
  # shellcheck disable=SC2046
  TMPDIR=$dir "$zul" $(args_of "$1") >/dev/null 2>"$dir/err" &
  pid=$!
  while [ -d "/proc/$pid" ] && [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" != Z ]; do
    sample "$pid"
    mapfile -t daemons < <(zulds_below "$pid")
    for p in "${daemons[@]}"; do sample "$p"; done
    sleep 0.05
  done
  rc=0
  wait "$pid" || rc=$?
  end=$(date +%s%N)
  for p in "${!hwm[@]}"; do
    if [ "$p" != "$pid" ] && (( hwm[$p] > zuld )); then zuld=${hwm[$p]}; fi
  done
  [ $rc -eq 0 ] || { echo "case $1 ended $rc:" >&2; head -c 600 "$dir/err" >&2; }
  echo "$rc $(( (end - start) / 1000000 )) ${hwm[$pid]:-0} $zuld"
}

# median and range of a list of numbers
stats() { sort -n | awk '{v[NR]=$1} END {printf "%s (%s-%s)", v[int((NR+1)/2)], v[1], v[NR]}'; }

declare -A results
for ((r = 0; r < rounds; ++r)); do
  for c in "${cases[@]}"; do results[$c]+="$(run_one "$c")"$'\n'; done
done
printf '%-13s %-8s %-22s %-26s %s\n' case status "time ms" "zul VmHWM KiB" "zuld VmHWM KiB"
for c in "${cases[@]}"; do
  s=$(printf '%s' "${results[$c]}" | awk '{print $1}' | sort -u | tr '\n' ' ')
  printf '%-13s %-8s %-22s %-26s %s\n' "$c" "$s" \
    "$(printf '%s' "${results[$c]}" | awk '{print $2}' | stats)" \
    "$(printf '%s' "${results[$c]}" | awk '{print $3}' | stats)" \
    "$(printf '%s' "${results[$c]}" | awk '{print $4}' | stats)"
done
