# Sourced by the launch benchmarks: times `launch KIND` for every kind in the array `kinds`,
# interleaved over ROUNDS rounds after one warming run of each, and prints a table of the
# median and the range in milliseconds.
#   interleaved_launches ROUNDS
interleaved_launches() {
  local rounds=$1 kind start width=10
  declare -A runs
  for kind in "${kinds[@]}"; do
    launch "$kind" >/dev/null  # warm caches and connections
    [ ${#kind} -ge $width ] && width=$((${#kind} + 1))
  done
  for _ in $(seq 1 "$rounds"); do
    for kind in "${kinds[@]}"; do
      start=$(date +%s%N)
      launch "$kind" >/dev/null
      runs[$kind]+="$(( ($(date +%s%N) - start) / 1000 )) "
    done
  done
  printf "%-${width}s %10s %10s %10s\n" launcher median_ms min_ms max_ms
  for kind in "${kinds[@]}"; do
    # shellcheck disable=SC2086
    printf '%s\n' ${runs[$kind]} | sort -n | awk -v k="$kind" -v w="$width" '
      { v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%-" w "s %10.1f %10.1f %10.1f\n", k, m / 1000, v[1] / 1000, v[NR] / 1000 }'
  done
}
