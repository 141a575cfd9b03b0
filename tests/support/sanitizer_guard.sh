#!/bin/sh
# Runs one test command of a sanitizer build and fails it when any process it started wrote a
# sanitizer report: the test binary, its forked children and the task programs they exec.
#
# Each run gets a directory of its own; ASan, UBSan and TSan write their reports there (one
# file per process) instead of to standard error, where a child's report would go unseen. A
# report is written when the error is found, so tasks that end through _exit, by a signal or
# are killed still leave it behind, and the check does not depend on any exit status, which
# would be indistinguishable from the statuses the tests expect (the out-of-memory rule's 1,
# for one). Reports are printed to standard error and the command's status becomes 1 if it
# was 0.
#
# Usage: sanitizer_guard.sh command [argument...]; ZUL_SANITIZER_LOG_ROOT is where the
# directories are made (TMPDIR or /tmp otherwise).
set -u
root=${ZUL_SANITIZER_LOG_ROOT:-${TMPDIR:-/tmp}}
mkdir -p "$root" || exit 2
dir=$(mktemp -d "$root/zul-sanitizer-XXXXXX") || exit 2
trap 'rm -rf "$dir"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# Options given by the caller come first; what is added here wins. With GCC, the undefined-
# behaviour run-time of an ASan build hands its log_path to the address sanitizer's (the setter
# both export resolves to ASan's) and keeps writing its own "runtime error" lines to standard
# error, so both get the same path, and undefined behaviour ends the process at once with a
# status no test expects of a process (213).
join() { printf '%s' "${1:+$1:}$2"; }
ASAN_OPTIONS=$(join "${ASAN_OPTIONS:-}" "log_path=$dir/asan")
UBSAN_OPTIONS=$(join "${UBSAN_OPTIONS:-}" "print_stacktrace=1:halt_on_error=1:exitcode=213:log_path=$dir/asan")
TSAN_OPTIONS=$(join "${TSAN_OPTIONS:-}" "log_path=$dir/tsan")
export ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS

"$@"
status=$?

# A report is an error (ASan, LSan), a TSan warning or a UBSan runtime error. Other lines a
# run-time logs, such as ASan's note that an allocation the test made to fail has failed, are
# shown but pass.
found=0
for report in "$dir"/*; do
  [ -s "$report" ] || continue
  if grep -q -e 'ERROR: ' -e 'WARNING: ThreadSanitizer' -e 'runtime error:' "$report"; then
    found=1
    echo "=== sanitizer report ${report##*/} ===" >&2
  else
    echo "=== sanitizer note ${report##*/} ===" >&2
  fi
  cat "$report" >&2
done
if [ $found -ne 0 ]; then
  echo "sanitizer_guard: a process of this test wrote a sanitizer report (test status $status)" >&2
  [ $status -eq 0 ] && status=1
fi
exit $status
