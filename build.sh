#!/usr/bin/env bash
# Builds zul for both architectures.
#   ./build.sh            install what the build needs, build i386 and x86_64, install each
#                         into stage/<arch> (PREFIX=/usr/local ./build.sh installs there instead)
#   ./build.sh test       the same builds and every test of both with ctest (on i386 and
#                         x86_64 also the valgrind memcheck runs), then the sanitize and the
#                         fuzz passes below with FUZZ_SECONDS=15: what CI runs. SANITIZERS=""
#                         or FUZZ_SECONDS=0 leave those out.
#   ./build.sh bench      the same builds, then the benchmarks of both
#   ./build.sh run        build what a job needs (x86_64), install it into stage/x86_64 and run
#                         the ring example as a job of 4 tasks with labelled output
#   ./build.sh sanitize   the asan (ASan and UBSan) and tsan builds and every test of each; a
#                         sanitizer report in any process of a test fails that test
#   ./build.sh fuzz       the fuzz build (clang) and a bounded pass of every fuzz target
#                         (FUZZ_SECONDS per target, 30 by default)
set -euo pipefail
cd "$(dirname "$0")"
what=${1:-install}
arches=${ARCHES:-"i386 x86_64"}

need_pkgs=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
pkgs="cmake ninja-build g++ g++-multilib gfortran gfortran-multilib pkg-config libc-bin"
pkgs="$pkgs googletest binutils libhwloc-dev"
# The connect-back proof's HMAC: libsodium's static archive for each architecture.
pkgs="$pkgs libsodium-dev libsodium-dev:i386"
[ "$what" = fuzz ] && pkgs="$pkgs clang"
[ "$what" = test ] && pkgs="$pkgs clang valgrind"
for pkg in $pkgs; do
  have "$pkg" || need_pkgs+=("$pkg")
done
# The tests also build a bed of namespace nodes with sshd and Slurm, and MPI programs of both
# MPIs; the PMIx server library lets the build make the PMIx server Open MPI's tasks start with;
# the Ctrl-Z test types at bash on a pseudo-terminal.
if [ "$what" = test ]; then
  for pkg in iproute2 openssh-server openssh-client slurm-wlm munge mpich libmpich-dev \
             libpmix-dev openmpi-bin libopenmpi-dev bash; do
    have "$pkg" || need_pkgs+=("$pkg")
  done
fi
sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
if [ ${#need_pkgs[@]} -gt 0 ]; then
  echo "installing: ${need_pkgs[*]}"
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need_pkgs[@]}"
fi
# zultopo, the one program that links hwloc, is built for each architecture.
if [[ " $arches " == *" i386 "* ]] && ! have libhwloc-dev:i386; then
  echo "installing: libhwloc-dev:i386"
  { dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386; }
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq libhwloc-dev:i386
fi
# Valgrind runs 32-bit programs only with the debug symbols of the i386 C library.
memcheck_i386=yes
if [ "$what" = test ] && ! have libc6-dbg:i386; then
  echo "installing: libc6-dbg:i386"
  if ! { dpkg --print-foreign-architectures | grep -qx i386 ||
         $sudo dpkg --add-architecture i386; } ||
     ! $sudo apt-get update -qq ||
     ! DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq libc6-dbg:i386; then
    echo "$0: libc6-dbg:i386 cannot be installed: the memcheck runs are left out on i386" >&2
    memcheck_i386=no
  fi
fi

if [ "$what" = run ]; then
  # Only what the job uses: the library, its catalog, the launcher, the daemon, the example.
  cmake --preset x86_64 >/dev/null
  cmake --build --preset x86_64 --target example_job
  stage=$PWD/stage/x86_64
  # Should the installation hold more than the job needs, build the rest and install again.
  cmake --install build/x86_64 --prefix "$stage" >/dev/null 2>&1 ||
    { cmake --build --preset x86_64 && cmake --install build/x86_64 --prefix "$stage" >/dev/null; }
  if [ ! -x "$stage/bin/zul" ]; then
    echo "$0: this tree has no launcher yet (launcher/): cannot run a job" >&2
    exit 1
  fi
  echo "=== zul -procs 4 -labelio yes ring ==="
  exec "$stage/bin/zul" -procs 4 -labelio yes build/x86_64/examples/ring
fi


case $what in
  sanitize) arches=${SANITIZERS:-"asan tsan"} ;;
  fuzz)     arches=fuzz ;;
esac
for arch in $arches; do
  cmake --preset "$arch" >/dev/null
  cmake --build --preset "$arch" -- -k 0
done

case $what in
  install)
    for arch in $arches; do
      cmake --install "build/$arch" --prefix "${PREFIX:-$PWD/stage/$arch}"
    done ;;
  test|sanitize)
    status=0
    # Failed tests of every build, gathered for the end; the sanitize pass run by test adds its own.
    failed_list=$(mktemp)
    trap 'rm -f "$failed_list"' EXIT
    note_failed() {
      sed "s/^/$1: /" "build/$1/Testing/Temporary/LastTestsFailed.log" 2>/dev/null >>"$failed_list" || true
    }
    for arch in $arches; do
      echo "=== tests: $arch ==="
      skip=slow
      [ "$arch" = i386 ] && [ "$memcheck_i386" = no ] && skip='slow|memcheck'
      # The slow tests last, after everything else has been seen to pass or fail.
      ctest --preset "$arch" -LE "$skip" || { status=1; note_failed "$arch"; }
      ctest --preset "$arch" -L slow || { status=1; note_failed "$arch"; }
    done
    echo "=== $what ($arches): ${SECONDS}s so far ==="
    if [ "$what" = test ]; then
      if [ -n "${SANITIZERS-asan tsan}" ]; then
        ZUL_FAILED_LIST=$failed_list SANITIZERS="${SANITIZERS-asan tsan}" "$0" sanitize || status=1
      fi
      if [ "${FUZZ_SECONDS:-15}" != 0 ]; then
        FUZZ_SECONDS="${FUZZ_SECONDS:-15}" "$0" fuzz || status=1
      fi
      echo "=== test, sanitize and fuzz: ${SECONDS}s in all ==="
    fi
    # The end of a long run is what a reader sees first: say there which tests failed.
    if [ -s "$failed_list" ]; then
      echo "=== failed ($what) ==="
      cat "$failed_list"
      [ "$what" = test ] || cat "$failed_list" >>"${ZUL_FAILED_LIST:-/dev/null}"
    fi
    exit $status ;;
  bench)
    for arch in $arches; do
      echo "=== benchmarks: $arch ==="
      for b in build/$arch/bench/bench_*; do [ -x "$b" ] && "$b"; done
    done ;;
  fuzz)
    exec fuzz/run.sh "${FUZZ_SECONDS:-30}" ;;
  *) echo "usage: $0 [install|test|bench|run|sanitize|fuzz]" >&2; exit 2 ;;
esac
