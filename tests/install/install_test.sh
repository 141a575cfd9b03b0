#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses nothing but the installed files.
#   install_test.sh files BUILD_DIR SOURCE_DIR   layout, soname, vorpms, programs built with
#                                                pkg-config and find_package(zul) that load
#                                                libzul.so (even one that calls nothing of it),
#                                                started on their own with and without a zul
#   install_test.sh job BUILD_DIR SOURCE_DIR     those programs as jobs under the installed zul;
#                                                status 77 (skipped) without bin/zul
# The compiler and flags of the build come in ZUL_TEST_CC, ZUL_TEST_CFLAGS, ZUL_TEST_LDFLAGS
# and ZUL_TEST_TOOLCHAIN, so the i386 build makes i386 programs. Every step has a time-out; a
# sanitizer report fails the test.
set -uo pipefail
part=$1 build=$2 source=$3
work=$(mktemp -d /tmp/zul-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
version=${ZUL_TEST_VERSION:?}
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# step NAME CMD...: runs the command with a time-out, output in $work/NAME.{out,err}; returns
# its status.
step() {
  local name=$1 rc; shift
  timeout -k 5 120 "$@" >"$work/$name.out" 2>"$work/$name.err"
  rc=$?
  if grep -qE 'Sanitizer|runtime error:' "$work/$name.out" "$work/$name.err"; then
    fail "$name: sanitizer report"; cat "$work/$name.err"
  fi
  return $rc
}
# must NAME CMD...: a step that has to succeed for the rest to make sense.
must() {
  local name=$1
  step "$@" && return 0
  echo "FAIL: $name: $*"; cat "$work/$name.out" "$work/$name.err"
  exit 1
}

must install cmake --install "$build" --prefix "$prefix"

# ---- programs built against the installed files alone ----------------------------------------
read -r -a cflags <<<"${ZUL_TEST_CFLAGS:-}"
read -r -a ldflags <<<"${ZUL_TEST_LDFLAGS:-}"
# Only the installed zul.pc is visible.
must pc_flags env PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH="" \
  pkg-config --cflags --libs zul
read -r -a zul_flags <"$work/pc_flags.out"
mkdir -p "$work/pc"
for prog in hello nothing; do
  src=$source/examples/$prog.c
  [ $prog = nothing ] && src=$source/tests/install/nothing.c
  must "pc_$prog" "${ZUL_TEST_CC:-cc}" "${cflags[@]}" "${ldflags[@]}" "$src" -o "$work/pc/$prog" \
    "${zul_flags[@]}"
done

toolchain=()
[ -n "${ZUL_TEST_TOOLCHAIN:-}" ] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$ZUL_TEST_TOOLCHAIN")
must cmake_configure cmake -S "$source/tests/install/consumer" -B "$work/cm" -G Ninja \
  "${toolchain[@]}" -DCMAKE_C_COMPILER="${ZUL_TEST_CC:-cc}" \
  -DCMAKE_C_FLAGS="${ZUL_TEST_CFLAGS:-}" -DCMAKE_EXE_LINKER_FLAGS="${ZUL_TEST_LDFLAGS:-}" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DEXAMPLES_DIR="$source/examples"
must cmake_build cmake --build "$work/cm"
grep -qxF "zul_DIR:PATH=$prefix/lib/cmake/zul" "$work/cm/CMakeCache.txt" ||
  fail "find_package(zul) did not take the installed package: $(grep zul_DIR "$work/cm/CMakeCache.txt")"

programs=("$work/pc/hello" "$work/pc/nothing" "$work/cm/hello" "$work/cm/nothing")

if [ "$part" = files ]; then
  for f in bin/vorpms lib/libzul.so "lib/libzul.so.${version%%.*}" "lib/libzul.so.$version" \
           include/zul/zul.h include/zul/services.h include/zul/msgids.h \
           share/locale/C/vozul.cat lib/pkgconfig/zul.pc lib/cmake/zul/zulConfig.cmake \
           lib/cmake/zul/zulConfigVersion.cmake lib/cmake/zul/zulTargets.cmake; do
    [ -e "$prefix/$f" ] || fail "not installed: $f"
  done
  soname=$(readelf -d "$prefix/lib/libzul.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "libzul.so.${version%%.*}" ] || fail "soname '$soname'"

  if step vorpms "$prefix/bin/vorpms"; then
    [ "$(cat "$work/vorpms.out")" = "$(printf 'zul %s\nlibzul.so %s' "$version" "$version")" ] ||
      fail "vorpms printed: $(cat "$work/vorpms.out")"
  else
    fail "vorpms failed: $(cat "$work/vorpms.err")"
  fi

  # A launcher stand-in that records how it was called. A program started without a daemon
  # runs itself through zul: that only happens if libzul.so was loaded, found by the path the
  # installed files gave the program, and its initialiser ran.
  mkdir -p "$work/standin"
  printf '#!/bin/sh\necho "$@" > "%s/launched"\n' "$work" >"$work/standin/zul"
  chmod +x "$work/standin/zul"
  for prog in "${programs[@]}"; do
    # Needed by its full path in the prefix, so the loader opens it without a search, and no
    # run path that would send the C library's lookup through a search of its own.
    needed=$(readelf -d "$prog" | tr -s ' ' | grep -cF "(NEEDED) Shared library: [$prefix/lib/libzul.so.${version%%.*}]")
    [ "$needed" = 1 ] || fail "$prog: libzul.so not needed by its path: $(readelf -d "$prog" | grep NEEDED)"
    ! readelf -d "$prog" | grep -qE "\((RUNPATH|RPATH)\)" || fail "$prog has a run path: $(readelf -d "$prog" | grep PATH)"
    rm -f "$work/launched"
    step alone env -i PATH="$work/standin:/usr/bin:/bin" "$prog" arg1 ||
      fail "$prog on its own: status $?"
    [ "$(cat "$work/launched" 2>/dev/null)" = "$prog arg1" ] ||
      fail "$prog on its own did not run through zul: $(cat "$work/launched" 2>/dev/null)"
    # No NLSPATH: the library finds the catalog installed beside it, and reports nothing.
    [ ! -s "$work/alone.err" ] || fail "$prog on its own wrote: $(cat "$work/alone.err")"
    # With no zul to run, the program runs by itself, ends with 255 and says why in one line.
    step no_zul env -i PATH="/usr/bin:/bin" "$prog"
    rc=$?
    [ $rc = 255 ] || fail "$prog with no zul: status $rc"
    [ "$(cat "$work/no_zul.err")" = "$prog: not run as a job: the launcher zul is not on the PATH; the program runs on its own and ends with status 255" ] ||
      fail "$prog with no zul wrote: $(cat "$work/no_zul.err")"
  done
fi

if [ "$part" = job ]; then
  if [ ! -x "$prefix/bin/zul" ]; then
    echo "skipped: the installation has no bin/zul (the launcher is not part of this build)"
    exit 77
  fi
  [ -x "$prefix/bin/zuld" ] || fail "not installed: bin/zuld"
  # No NLSPATH and no build tree: zul finds its installed daemon and catalog by itself.
  clean_env=(env -i PATH="/usr/bin:/bin" HOME="$work")
  expected=$(printf '0: hello from task 0 of 2\n1: hello from task 1 of 2')
  for prog in "${programs[@]}"; do
    if ! step job "${clean_env[@]}" "$prefix/bin/zul" -procs 2 -labelio yes "$prog"; then
      fail "$prog under zul: status $?: $(cat "$work/job.err")"
      continue
    fi
    if [ "${prog##*/}" = hello ]; then
      [ "$(sort "$work/job.out")" = "$expected" ] || fail "$prog under zul printed: $(cat "$work/job.out")"
    else
      [ ! -s "$work/job.out" ] || fail "$prog under zul printed: $(cat "$work/job.out")"
    fi
  done
  # On its own with the installed zul on the PATH, the program runs as a job of MP_PROCS tasks.
  if step reexec env -i PATH="$prefix/bin:/usr/bin:/bin" HOME="$work" MP_PROCS=2 MP_LABELIO=yes \
       "$work/cm/hello"; then
    [ "$(sort "$work/reexec.out")" = "$expected" ] ||
      fail "hello through the PATH's zul printed: $(cat "$work/reexec.out")"
  else
    fail "hello through the PATH's zul: status $?: $(cat "$work/reexec.err")"
  fi
fi

[ $failures -eq 0 ] && echo "install $part: passed"
exit $((failures > 0))
