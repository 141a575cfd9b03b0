# Sourced by the launch benchmarks: times `launch KIND` for every kind in the array `kinds`,
# interleaved over ROUNDS rounds after one warming run of each (each round starts one kind
# further along, so no kind always follows the same one), and prints a table of the median,
# the interquartile range and the range in milliseconds. The medians are left in the
# associative array `launch_median` (milliseconds) for the caller's own comparisons.
#   interleaved_launches ROUNDS
declare -A launch_median
interleaved_launches() {
  local rounds=$1 kind start width=10 r k count=${#kinds[@]}
  declare -A runs
  for kind in "${kinds[@]}"; do
    launch "$kind" >/dev/null  # warm caches and connections
    [ ${#kind} -ge $width ] && width=$((${#kind} + 1))
  done
  for ((r = 0; r < rounds; r++)); do
    for ((k = 0; k < count; k++)); do
      kind=${kinds[(k + r) % count]}
      start=$(date +%s%N)
      launch "$kind" >/dev/null
      runs[$kind]+="$(( ($(date +%s%N) - start) / 1000 )) "
    done
  done
  printf "%-${width}s %10s %21s %21s\n" launcher median_ms "q1..q3_ms" "min..max_ms"
  for kind in "${kinds[@]}"; do
    # shellcheck disable=SC2086
    launch_median[$kind]=$(printf '%s\n' ${runs[$kind]} | sort -n | awk '
      { v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m / 1000 }')
    # shellcheck disable=SC2086
    printf '%s\n' ${runs[$kind]} | sort -n | awk -v k="$kind" -v w="$width" '
      function at(q,  i) { i = 1 + q * (NR - 1); return v[int(i)] + (i - int(i)) * (v[int(i) + 1] - v[int(i)]) }
      { v[NR] = $1 } END {
        printf "%-" w "s %10.1f %10.1f..%-10.1f %10.1f..%-10.1f\n", k, at(0.5) / 1000,
          at(0.25) / 1000, at(0.75) / 1000, v[1] / 1000, v[NR] / 1000 }'
  done
}
