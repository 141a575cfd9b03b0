#!/usr/bin/env bash
# Runs every fuzz target of the fuzz preset for a short bounded pass from its checked-in corpus.
#   fuzz/run.sh [seconds per target, default 30] [target...]
# First each target runs the inputs kept in fuzz/regressions/<target> (crashes found before);
# then it fuzzes from fuzz/corpus/<target>, with new inputs going to a scratch directory (the
# checked-in corpus stays small), and the files a target makes go to a scratch TMPDIR. A
# crash, leak or time-out is written to fuzz/regressions/<target>/ and makes the script fail;
# commit it with the fix. Prints the executions of each target.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
build=build/fuzz
if [ ! -d "$build" ]; then cmake --preset fuzz >/dev/null || exit 2; fi
cmake --build --preset fuzz >/dev/null || exit 2

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

# Leak checks only where nothing is kept by design: pm_parse_args keeps its copies and its
# environment entries for the life of the process.
leaks_allowed() { case $1 in fuzz_parse_args) return 0 ;; *) return 1 ;; esac; }
# What such a target keeps grows with every input, and a long pass would end on the memory
# limit: it fuzzes in child processes that libFuzzer starts afresh (each for at most five
# minutes), so its memory goes back with each of them. The host-list and NLSPATH targets go the
# same way: their peak memory still rose after ten minutes (the allocator's, not a leak: leak
# checks stay on), and an hour's pass must not end on the limit.
forked() { leaks_allowed "$1" || [ "$1" = fuzz_hostlist ] || [ "$1" = fuzz_nlspath ]; }
# How long one input may take. A host list of 35 bytes may rightly name 508,370 hosts (two
# brackets of 713), near the bound of 1,048,576 that zul takes, and expanding and placing those
# under the sanitizer took 3.3 s here, over 10 s on a machine busy with other work: a time-out
# there is the machine's, not a hang. A real hang still shows within the minute.
input_timeout() { case $1 in fuzz_hostlist) echo 60 ;; *) echo 10 ;; esac; }

status=0
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zul-fuzz-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# What a target makes on disk (command files, held output past its memory bound) goes under
# the scratch directory, also when the target ends on a crash.
mkdir -p "$scratch/tmp"
export TMPDIR=$scratch/tmp
for t in "${targets[@]}"; do
  exe=$build/fuzz/$t
  [ -x "$exe" ] || { echo "$t: not built" >&2; status=1; continue; }
  regress=fuzz/regressions/$t
  mkdir -p "$regress" "$scratch/$t"
  opts=(-rss_limit_mb=2048 -timeout="$(input_timeout "$t")" -print_final_stats=1)
  asan="${ASAN_OPTIONS:-}"
  if leaks_allowed "$t"; then asan="${asan:+$asan:}detect_leaks=0"; opts+=(-detect_leaks=0); fi
  log=$scratch/$t.log
  if compgen -G "$regress/*" >/dev/null; then
    if ! ASAN_OPTIONS=$asan "$exe" "${opts[@]}" "$regress"/* >"$log" 2>&1; then
      echo "$t: a kept regression input fails again" >&2; tail -40 "$log" >&2; status=1; continue
    fi
  fi
  pass=()
  if forked "$t"; then pass+=(-fork=1); fi
  ASAN_OPTIONS=$asan "$exe" "${opts[@]}" "${pass[@]}" -max_total_time="$seconds" \
    -artifact_prefix="$regress/" "$scratch/$t" "fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  # In fork mode the parent prints its running count of executions instead.
  [ -n "$runs" ] || runs=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$log" | tail -1)
  echo "$t: ${runs:-?} executions in ${seconds}s, status $rc"
  if [ $rc -ne 0 ]; then
    tail -60 "$log" >&2
    status=1
  fi
done
exit $status
