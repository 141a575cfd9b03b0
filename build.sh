#!/usr/bin/env bash
# Builds zul for both architectures.
#   ./build.sh            install what the build needs, build i386 and x86_64, install each
#                         into stage/<arch> (PREFIX=/usr/local ./build.sh installs there instead)
#   ./build.sh test       the same builds, then every test of both with ctest
#   ./build.sh bench      the same builds, then the benchmarks of both
set -euo pipefail
cd "$(dirname "$0")"
what=${1:-install}
arches=${ARCHES:-"i386 x86_64"}

need_pkgs=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for pkg in cmake ninja-build g++ g++-multilib libc-bin googletest binutils mpich libmpich-dev; do
  have "$pkg" || need_pkgs+=("$pkg")
done
if [ ${#need_pkgs[@]} -gt 0 ]; then
  echo "installing: ${need_pkgs[*]}"
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need_pkgs[@]}"
fi

for arch in $arches; do
  cmake --preset "$arch" >/dev/null
  cmake --build --preset "$arch" -- -k 0
done

case $what in
  install)
    for arch in $arches; do
      cmake --install "build/$arch" --prefix "${PREFIX:-$PWD/stage/$arch}"
    done ;;
  test)
    status=0
    for arch in $arches; do
      echo "=== tests: $arch ==="
      ctest --preset "$arch" || status=1
    done
    exit $status ;;
  bench)
    for arch in $arches; do
      echo "=== benchmarks: $arch ==="
      for b in build/$arch/bench/bench_*; do [ -x "$b" ] && "$b"; done
    done ;;
  *) echo "usage: $0 [install|test|bench]" >&2; exit 2 ;;
esac
