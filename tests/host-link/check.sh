#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds the example host
# program against it twice, with CMake's package and with pkg-config, and
# runs both.
#   check.sh <build dir> <source dir> <work dir> <extra compiler flags>
set -euo pipefail
build=$1 src=$2 work=$3 flags=${4:-}
rm -rf "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libtabulo-digest.so' | head -1)")
export LD_LIBRARY_PATH=$libdir

cmake -S "$src/examples/host-cmake" -B "$work/cmake" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$work/cmake" >/dev/null
out=$("$work/cmake/host_example")
echo "cmake host: $out"
[[ $out =~ ^[0-9A-Z]{20}\ FCDB7AF9A9FFBF18E12597111EDFEDB3$ ]]
compgen -G "$work/cmake/host_example_LOG/*/USER*.txt" >/dev/null

mkdir -p "$work/pc"
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046,SC2086
c++ -std=c++20 $flags "$src/examples/host-cmake/main.cc" -o "$work/pc/host_example" \
    $(pkg-config --cflags --libs tabulo-digest tabulo-chronicle tabulo-toolbelt)
out=$("$work/pc/host_example")
echo "pkg-config host: $out"
[[ $out =~ ^[0-9A-Z]{20}\ FCDB7AF9A9FFBF18E12597111EDFEDB3$ ]]
