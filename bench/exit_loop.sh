#!/usr/bin/env bash
# The whole-job exit-path loop at length: every way a job ends (all tasks 0, one exiting 3, one
# dying of SIGSEGV with its core-file directory, stop-all with a code, a task leaving before
# finalize), ROUNDS rounds of the table with JOBS jobs at once. Each run must end in its time,
# with its status and zul's line, and leave no process of the job; the last line gives the
# counts and the time. CI runs 200 rounds as jobs_exit_loop_test; this is the longer run.
#   bench/exit_loop.sh [BUILD_DIR] [ROUNDS] [JOBS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/x86_64}
test=$build/tests/jobs/jobs_exit_loop_test
[ -x "$test" ] || { echo "no $test: build first" >&2; exit 1; }
ZUL_EXIT_LOOPS=${2:-1000} ZUL_EXIT_LOOP_JOBS=${3:-6} "$test" --gtest_brief=1
