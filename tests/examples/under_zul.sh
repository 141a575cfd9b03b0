#!/usr/bin/env bash
# The examples as real jobs: zul, zuld and libzul.so together.
#   under_zul.sh ZUL HELLO RING [HELLO_FORTRAN]
# Every run is bounded by a time-out; a sanitizer report on any stream fails the test.
set -uo pipefail
zul=$1 hello=$2 ring=$3 hello_f=${4:-}
work=$(mktemp -d /tmp/zul-examples-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run NAME CMD...: runs the command with a time-out, output in $work/NAME.{out,err,rc}.
run() {
  local name=$1; shift
  timeout -k 5 60 "$@" >"$work/$name.out" 2>"$work/$name.err"
  echo $? >"$work/$name.rc"
  if grep -qE 'Sanitizer|runtime error:' "$work/$name.out" "$work/$name.err"; then
    fail "$name: sanitizer report"; cat "$work/$name.err"
  fi
}

expect_status() {
  local name=$1 want=$2 got
  got=$(cat "$work/$name.rc")
  if [ "$got" != "$want" ]; then
    fail "$name: exit status $got, expected $want"
    echo "--- stdout"; cat "$work/$name.out"; echo "--- stderr"; cat "$work/$name.err"
  fi
}

# expect_line NAME LINE: the whole line is in the job's standard output.
expect_line() {
  grep -qxF -- "$2" "$work/$1.out" || fail "$1: no line '$2' in: $(cat "$work/$1.out")"
}

# The ring's output of a 4-task job, labelled: every task's lines, whole.
check_ring() {
  local name=$1 rounds=$2
  expect_status "$name" 0
  for r in $(seq 1 "$rounds"); do expect_line "$name" "0: round $r: the token came back after 4 hops"; done
  for t in 0 1 2 3; do
    grep -qE "^$t: task $t of 4 listens on port [0-9]+, passes to task $(((t + 1) % 4)) on port [0-9]+$" \
      "$work/$name.out" || fail "$name: no listening line of task $t"
    expect_line "$name" "$t: task $t passed the token on $rounds times"
  done
}

run ring "$zul" -procs 4 -labelio yes "$ring" 3
check_ring ring 3

run hello "$zul" -procs 4 -labelio yes "$hello"
expect_status hello 0
for t in 0 1 2 3; do expect_line hello "$t: hello from task $t of 4"; done

# Started on its own, the program runs itself as a job through the zul found on the PATH.
run ring_alone env PATH="$(dirname "$zul"):$PATH" MP_PROCS=4 MP_LABELIO=yes "$ring" 2
check_ring ring_alone 2

if [ -n "$hello_f" ]; then
  run fortran "$zul" -procs 4 -labelio yes "$hello_f"
  expect_status fortran 0
  # The output mode is the job's: a task that asks after another switched sees ordered.
  for t in 0 1 2 3; do
    grep -qE "^$t: hello from Fortran task $t of 4: output mode -[23], lights 0$" "$work/fortran.out" ||
      fail "fortran: no hello line of task $t in: $(cat "$work/fortran.out")"
    expect_line fortran "$t: Fortran task $t now in output mode -2"
  done
fi

[ $failures -eq 0 ] && echo "all example jobs passed"
exit $((failures > 0))
